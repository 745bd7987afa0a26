#pragma once
// A session bus of the test's own at a fixed address, with an unlocked gnome-keyring on it, so a
// test can take the keyring away under a running client and bring it back at the same address.
// The bus has no service activation: nothing starts a keyring behind the test's back.
//
//   zarvo::testing::PrivateKeyring keyring;   // bus and keyring up; this process points at them
//   keyring.stopAll();                        // both gone (the daemon crashed, the session ended)
//   keyring.startAll();                       // a new bus at the same address, a new keyring
//
// The keyring's items are kept in a folder of its own, so a restarted keyring finds them again.

#include "Platform/Keychain/Keychain.hpp"

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::testing {

class PrivateKeyring {
  public:
    // Why no private keyring can run here (a program missing), or none.
    static std::optional<std::string> unusable();

    // Starts both and sets this process's DBUS_SESSION_BUS_ADDRESS to the bus (restored at the end).
    // Throws std::runtime_error when either does not come up.
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& address() const { return address_; }

    void stopKeyring();  // the keyring daemon alone; the bus stays
    void startKeyring();
    void stopAll();  // the keyring and the bus
    void startAll();

  private:
    void startBus();
    void stopBus();
    bool secretsOwned() const;

    std::filesystem::path folder_;
    std::string address_;
    std::optional<std::string> oldAddress_;
    pid_t bus_ = 0;
    pid_t keyring_ = 0;
};

// The real keyring of the running bus, with its reads counted: how often a program asks matters as
// much as what it gets.
class CountedKeyring final : public keychain::SecretStore {
  public:
    explicit CountedKeyring(std::string schema) : real_(std::move(schema)) {}
    void save(const keychain::Attributes& a, std::string_view label, std::string_view secret) override {
        real_.save(a, label, secret);
    }
    std::optional<std::string> read(const keychain::Attributes& a) override {
        ++reads;
        return real_.read(a);
    }
    void remove(const keychain::Attributes& a) override { real_.remove(a); }

    std::atomic<int> reads{0};

  private:
    keychain::SecretServiceStore real_;
};

}  // namespace zarvo::testing
