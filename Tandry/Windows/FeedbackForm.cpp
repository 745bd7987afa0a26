/*
 * Carries one message from the form to a sender and brings the outcome back as observed values.
 * send() copies what it needs on the main thread, runs the sender in the background, then posts
 * back to set either the error or the sent flag before it clears busy. Failures travel as
 * exceptions up to that background job, which turns them into text for the form.
 */
#include "Tandry/Windows/FeedbackForm.hpp"

#include "Tandry/Windows/PrivacyTexts.hpp"

namespace zarvo {

std::shared_ptr<FeedbackForm> FeedbackForm::make(MainExecutor& executor, std::shared_ptr<AppModel> model,
                                                 Sender sender) {
    if (!sender) {
        auto api = model->api();
        sender = [api](const std::string& message, const std::optional<Details>& details) {
            // Thrown when the sender runs, not in make(), so it shows as the form's error like a
            // failed request.
            if (!api) throw std::runtime_error("Tandry can\u2019t reach the service.");
            api->sendFeedback(message, details, {});
        };
    }
    return std::shared_ptr<FeedbackForm>(new FeedbackForm(executor, std::move(model), std::move(sender)));
}

bool FeedbackForm::signedIn() const {
    return model_->phase.get() == AppModel::Phase::signedIn;
}

bool FeedbackForm::canSend() const {
    return hasKeyText(message.get()) && !busy.get() && signedIn();
}

void FeedbackForm::send(std::function<void()> done) {
    busy.set(true);
    error.set(std::nullopt);
    const std::string text = message.get();
    std::optional<Details> details;
    if (includeDetails.get()) details = model_->feedbackDetails();
    // The job holds the form weakly, so a form released during the send is skipped; done still
    // runs.
    std::weak_ptr<FeedbackForm> weak = weak_from_this();
    MainExecutor& executor = executor_;
    executor_.background([weak, &executor, sender = sender_, text, details, done] {
        std::optional<std::string> failure;
        try {
            sender(text, details);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "The operation couldn\u2019t be completed.";
        }
        executor.post([weak, failure, done] {
            if (auto self = weak.lock()) {
                if (failure) {
                    self->error.set(failure);
                } else {
                    self->sent.set(true);
                }
                self->busy.set(false);
            }
            if (done) done();
        });
    });
}

void FeedbackForm::close() {
    message.set(std::string());
    sent.set(false);
}

}  // namespace zarvo
