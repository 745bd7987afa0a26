#include "ZarvoCore/Engine/MetadataPass.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace zarvo {

std::string MetadataJob::key() const {
    if (kind != Kind::remove) return "node-" + std::to_string(id);
    if (entry.remoteID) return "remote-" + *entry.remoteID;
    return "local-" + std::to_string(entry.localID);
}

MetadataPass::MetadataPass(Work& work, int slots, log::Logger& log)
    : work_(work), slots_(std::max(0, slots)), log_(log) {}

std::set<std::string> MetadataPass::running() {
    std::lock_guard hold(lock_);
    return running_;
}

std::vector<MetadataJob> MetadataPass::buildJobs() {
    // The running keys are read before the file list: a job that ends after this read is still
    // left out (the next build takes up what it left), and one that ended before it has already
    // changed the list, so its finished work is not started again.
    std::set<std::string> running;
    {
        std::lock_guard hold(lock_);
        running = running_;
    }
    auto jobs = work_.jobs();

    std::vector<std::string> bounded;
    {
        std::lock_guard hold(lock_);
        std::erase_if(jobs, [&](const MetadataJob& job) {
            const std::string key = job.key();
            if (running.count(key)) return true;
            auto it = attempts_.find(key);
            if (it == attempts_.end() || it->second < attemptsPerPass) return false;
            if (boundLogged_.insert(key).second) bounded.push_back(key);
            return true;
        });
    }
    for (const auto& key : bounded) {
        log_.notice("metadata job {} started {} times in one pass; it waits for the next pass", key,
                    attemptsPerPass);
    }
    return jobs;
}

bool MetadataPass::run(std::stop_token stop) {
    if (stop.stop_requested()) return false;
    const int slots = slots_;
    std::vector<std::jthread> threads;
    int inFlight = 0;
    int seen = 0;

    auto work = [this, stop] {
        std::unique_lock hold(lock_);
        for (;;) {
            ++idle_;
            queued_.wait(hold, [&] { return closing_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            MetadataJob job = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            runJob(job, stop);
            hold.lock();
        }
    };

    auto startJobs = [&](int room) {
        if (room <= 0) return;
        auto jobs = buildJobs();
        if (static_cast<int>(jobs.size()) > room) jobs.resize(static_cast<std::size_t>(room));
        if (jobs.empty()) return;
        int newThreads = 0;
        {
            std::lock_guard hold(lock_);
            for (MetadataJob& job : jobs) {
                const std::string key = job.key();
                running_.insert(key);
                attempts_[key] += 1;
                queue_.push_back(std::move(job));
            }
            // Threads are made only for jobs that no idle thread takes, and never more than the slots.
            const int wanted = static_cast<int>(queue_.size()) - idle_;
            newThreads = std::min(wanted, slots - static_cast<int>(threads.size()));
        }
        queued_.notify_all();
        inFlight += static_cast<int>(jobs.size());
        for (int i = 0; i < newThreads; ++i) threads.emplace_back(work);
    };

    startJobs(slots);
    while (inFlight > 0) {
        bool failed = false;
        {
            std::unique_lock hold(lock_);
            ended_.wait(hold, [&] { return finished_ > seen; });
            inFlight -= finished_ - seen;
            seen = finished_;
            failed = failed_;
        }
        // After a failure no job starts any more in this pass; the running ones end on their own.
        if (failed || stop.stop_requested()) continue;
        startJobs(slots - inFlight);
    }
    {
        std::lock_guard hold(lock_);
        closing_ = true;
    }
    queued_.notify_all();
    threads.clear();  // joins
    std::lock_guard hold(lock_);
    return failed_;
}

void MetadataPass::runJob(const MetadataJob& job, std::stop_token stop) {
    const bool ok = work_.perform(job, stop);
    std::lock_guard hold(lock_);
    if (!ok) failed_ = true;
    running_.erase(job.key());
    finished_ += 1;
    ended_.notify_all();
}

}  // namespace zarvo
