#pragma once
// One logger per component category. Values that may identify a user or a file
// go through `priv(...)` and print as "<private>" unless ZARVO_LOG_PRIVATE=1 is set
// in a developer's environment. Tokens, keys and recovery text never go to a log at all.

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace zarvo::log {

enum class Level { debug, info, notice, error, fault };

template <typename T>
struct Private {
    const T& value;
};

// Marks a value as private: redacted in logs unless private logging is on.
template <typename T>
Private<T> priv(const T& value) {
    return Private<T>{value};
}

bool privateValuesShown();

class Logger {
  public:
    explicit Logger(std::string category);

    const std::string& category() const { return category_; }

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::debug, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::info, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void notice(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::notice, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::error, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void fault(fmt::format_string<Args...> f, Args&&... args) {
        write(Level::fault, fmt::format(f, std::forward<Args>(args)...));
    }

    void write(Level level, std::string_view message);

  private:
    std::string category_;
    std::shared_ptr<spdlog::logger> sink_;
};

// The shared logger of a category ("Drive", "Reader", "Staging", ...).
Logger& logger(std::string_view category);

// Where log lines go besides standard error; empty turns the file off.
void setLogFile(const std::string& path);

// The text of a failure for a log line: what() of a std::exception, else "unknown error".
std::string describe(const std::exception_ptr& error);

}  // namespace zarvo::log

template <typename T>
struct fmt::formatter<zarvo::log::Private<T>> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const zarvo::log::Private<T>& p, Ctx& ctx) const {
        if (!zarvo::log::privateValuesShown()) {
            return fmt::formatter<std::string_view>::format("<private>", ctx);
        }
        return fmt::formatter<std::string_view>::format(fmt::format("{}", p.value), ctx);
    }
};
