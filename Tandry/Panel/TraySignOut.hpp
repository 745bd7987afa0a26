#pragma once
// Signing out from the tray menu: the same question as the Account settings ask first, and when
// the model refuses (uploads or changes still on their way), its reason told to the user.
// Main thread only.

#include "Tandry/AppModel/AppModel.hpp"

#include <functional>
#include <memory>
#include <string>

namespace zarvo {

class TraySignOut {
  public:
    struct Prompts {
        // Asks `title` with `message`; true when the user chose `confirm`.
        std::function<bool(const std::string& title, const std::string& message, const std::string& confirm)>
            ask;
        // Tells why the sign-out did not happen.
        std::function<void(const std::string& message)> tell;
    };

    TraySignOut(std::shared_ptr<AppModel> model, Prompts prompts)
        : model_(std::move(model)), prompts_(std::move(prompts)) {}

    void run();
    bool running() const { return running_; }

  private:
    std::shared_ptr<AppModel> model_;
    Prompts prompts_;
    bool running_ = false;
};

}  // namespace zarvo
