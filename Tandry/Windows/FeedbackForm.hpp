#pragma once
// The feedback window's form: the message, whether the technical details go with it, and the
// send with its busy, failed and thanked states. Every member runs on the main thread; the send
// itself runs off it.

#include "Tandry/AppModel/AppModel.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class FeedbackForm : public std::enable_shared_from_this<FeedbackForm> {
  public:
    using Details = std::map<std::string, std::string>;
    // Sends one message; blocks, throws on failure.
    using Sender = std::function<void(const std::string& message, const std::optional<Details>& details)>;

    // Through the model's service client when `sender` is empty.
    static std::shared_ptr<FeedbackForm> make(MainExecutor& executor, std::shared_ptr<AppModel> model,
                                              Sender sender = {});

    Observed<std::string> message;
    Observed<bool> includeDetails{true};
    Observed<bool> busy{false};
    Observed<std::optional<std::string>> error;
    Observed<bool> sent{false};

    bool signedIn() const;
    bool canSend() const;
    // Returns at once; `done` runs on the main thread when the send ended.
    void send(std::function<void()> done = {});
    // The window closes: back to an empty form.
    void close();

  private:
    FeedbackForm(MainExecutor& executor, std::shared_ptr<AppModel> model, Sender sender)
        : executor_(executor), model_(std::move(model)), sender_(std::move(sender)) {}

    MainExecutor& executor_;
    std::shared_ptr<AppModel> model_;
    Sender sender_;
};

}  // namespace zarvo
