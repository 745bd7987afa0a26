/*
 * Sends log messages to standard error and, once a path is set, to a file. A logger is made the
 * first time its category is asked for and stays in a process-wide registry, so the reference
 * handed out remains valid. The loggers share one distributing sink, which lets setLogFile
 * redirect those already in use. The registry's lock covers the map and the change of
 * destinations; writing a message does not take it.
 */
#include "Platform/Log/Log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace zarvo::log {
namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;

    Registry() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        sinks->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may run during exit
    return *r;
}

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::notice:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::fault:
            return spdlog::level::critical;
    }
    return spdlog::level::info;
}

spdlog::level::level_enum thresholdFromEnvironment() {
    const char* v = std::getenv("ZARVO_LOG_LEVEL");
    if (v == nullptr) return spdlog::level::info;
    // spdlog maps a name it does not know to "off", so a misspelt level silences the logger
    // instead of falling back to info.
    return spdlog::level::from_str(v);
}

}  // namespace

bool privateValuesShown() {
    // Read once, on the first call; changing the variable later has no effect in this process.
    static const bool shown = [] {
        const char* v = std::getenv("ZARVO_LOG_PRIVATE");
        return v != nullptr && std::string_view(v) == "1";
    }();
    return shown;
}

Logger::Logger(std::string category) : category_(std::move(category)) {
    // Runs while logger() holds the registry's lock, which is not recursive, so nothing here may
    // take it or call logger().
    sink_ = std::make_shared<spdlog::logger>(category_, registry().sinks);
    sink_->set_level(thresholdFromEnvironment());
    sink_->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %l: %v");
}

void Logger::write(Level level, std::string_view message) {
    // The message goes in as an argument, so braces inside it are not parsed as a format again.
    sink_->log(toSpd(level), "{}", message);
}

Logger& logger(std::string_view category) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.loggers.find(category);
    if (it == r.loggers.end()) {
        it = r.loggers.emplace(std::string(category), std::make_unique<Logger>(std::string(category))).first;
    }
    return *it->second;
}

void setLogFile(const std::string& path) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Starting again from standard error alone makes a second call replace the earlier file
    // instead of adding to it.
    r.sinks->set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    if (!path.empty()) {
        r.sinks->add_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace zarvo::log
