#pragma once
// Units started for a moment through the system's service manager (its D-Bus API on the system
// bus): a root program starts a process as another user in that user's slice, outside its own
// unit, so the process gets none of the starter's sandbox and is stopped with the user's slice.

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zarvo::services {

// One command of ExecStart: the program and its whole argument vector (the first is argv[0]);
// nothing goes through a shell.
struct ExecCommand {
    std::string path;
    std::vector<std::string> arguments;
    bool ignoreFailure = false;
    bool operator==(const ExecCommand&) const = default;
};

// A descriptor of ours handed to the unit (its standard output or error).
struct HandedDescriptor {
    int fd = -1;
    bool operator==(const HandedDescriptor&) const = default;
};

using UnitValue =
    std::variant<std::string, bool, std::vector<std::string>, std::vector<ExecCommand>, HandedDescriptor>;

struct UnitProperty {
    std::string name;
    UnitValue value;
    bool operator==(const UnitProperty&) const = default;
};

struct TransientUnit {
    std::string name;  // "something.service"
    std::vector<UnitProperty> properties;

    // The value of a property; none when it is not set.
    const UnitValue* find(const std::string& property) const;
};

struct ServiceManagerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a started unit is.
struct UnitState {
    enum class Phase { running, ended, failed, gone };
    Phase phase = Phase::gone;
    // For an ended or failed unit: its main process's exit status (128 + signal when killed).
    int status = 0;
};

// A private connection to the service manager on the system bus.
class ServiceManager {
  public:
    // None (with `why`) when no service manager runs or the system bus does not answer.
    static std::unique_ptr<ServiceManager> connect(std::string* why);
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Starts the unit; throws ServiceManagerError with the manager's answer.
    void start(const TransientUnit& unit);
    UnitState state(const std::string& unit);
    // Signals every process of the unit; a unit that is gone is no failure.
    void kill(const std::string& unit, int signal);
    // Lets the manager forget a failed unit (it keeps failed ones until told).
    void resetFailed(const std::string& unit);

  private:
    struct Bus;
    explicit ServiceManager(std::unique_ptr<Bus> bus);
    std::unique_ptr<Bus> bus_;
};

}  // namespace zarvo::services
