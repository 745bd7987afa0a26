/*
 * Finds the preview tool and runs it as a child process, handing back its standard output as the
 * JPEG. Both public calls meet in runTool(), which turns a failed, late, oversized or empty run
 * into no result. The words from kindName() are the tool's command line, which it parses with
 * kindFromName(), so the two must stay in step.
 */
#include "Platform/Previews/Previews.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Process/Process.hpp"

#include <cstdlib>
#include <system_error>

namespace zarvo::previews {
namespace fs = std::filesystem;

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::photo:
            return "photo";
        case Kind::movie:
            return "movie";
        case Kind::pdf:
            return "pdf";
    }
    return "photo";
}

std::optional<Kind> kindFromName(std::string_view name) {
    // A new kind must be added to this list too, or its name won't be recognised.
    for (Kind k : {Kind::photo, Kind::movie, Kind::pdf}) {
        if (kindName(k) == name) return k;
    }
    return std::nullopt;
}

fs::path toolPath() {
    if (const char* configured = std::getenv("ZARVO_PREVIEW_TOOL");
        configured != nullptr && *configured != '\0') {
        return configured;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        if (fs::path beside = self.parent_path() / "zarvo-preview"; fs::exists(beside, ec)) return beside;
        // For a program at /usr/bin/zarvo this is /usr/lib/zarvo/zarvo-preview.
        return self.parent_path().parent_path() / "lib" / "zarvo" / "zarvo-preview";
    }
    return "/usr/lib/zarvo/zarvo-preview";
}

namespace {

std::optional<std::string> runTool(std::string_view mode, const std::string& input,
                                   std::chrono::milliseconds timeLimit) {
    const fs::path tool = toolPath();
    process::Options options;
    options.timeLimit = timeLimit;
    options.terminateGrace = std::chrono::milliseconds(500);
    options.maxOutputBytes = 4 * 1024 * 1024;
    try {
        auto result = process::run(tool, {std::string(mode), input}, options);
        // A JPEG cut off at the size limit is useless, so truncation counts as failure.
        if (!result.succeeded() || result.outputTruncated || result.standardOutput.empty()) {
            if (result.timedOut) log::logger("Previews").info("preview of a {} took too long", mode);
            return std::nullopt;
        }
        return std::move(result.standardOutput);
    } catch (const std::exception& e) {
        log::logger("Previews").error("the preview tool could not run: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> render(Kind kind, const fs::path& file, std::chrono::milliseconds timeLimit) {
    // An absolute path starts with a slash, so the tool can't take a file name for an option or a
    // protocol prefix.
    return runTool(kindName(kind), fs::absolute(file).string(), timeLimit);
}

std::optional<std::string> renderMovieLink(const std::string& url, std::chrono::milliseconds timeLimit) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return std::nullopt;
    return runTool("movie-link", url, timeLimit);
}

}  // namespace zarvo::previews
