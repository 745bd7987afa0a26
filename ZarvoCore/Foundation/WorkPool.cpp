#include "ZarvoCore/Foundation/WorkPool.hpp"

#include <algorithm>

namespace zarvo {

WorkPool::WorkPool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t)
        threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
}

WorkPool::~WorkPool() {
    for (auto& t : threads_) t.request_stop();
    { std::lock_guard guard(lock_); }
    wake_.notify_all();
    threads_.clear();  // joins
}

WorkPool& WorkPool::shared() {
    static WorkPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u) - 1);
    return pool;
}

void WorkPool::take(Job& job, unsigned seat) {
    for (;;) {
        const std::size_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= job.chunks) return;
        try {
            (*job.work)(chunk, seat);
        } catch (...) {
            std::lock_guard guard(job.lock);
            if (!job.failure) job.failure = std::current_exception();
        }
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) {
            std::lock_guard guard(job.lock);
            job.finished.notify_all();
        }
    }
}

void WorkPool::loop(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock guard(lock_);
            if (!wake_.wait(guard, stop, [&] { return !jobs_.empty(); })) return;
            job = jobs_.front();
            if (job->next.load(std::memory_order_relaxed) >= job->chunks) {
                // Every chunk is taken: the job leaves the queue for whoever waits on it.
                jobs_.pop_front();
                continue;
            }
        }
        take(*job, job->seats.fetch_add(1, std::memory_order_relaxed));
    }
}

void WorkPool::run(std::size_t chunks, const Work& work) {
    if (chunks == 0) return;
    if (chunks == 1 || threads_.empty()) {
        for (std::size_t c = 0; c < chunks; ++c) work(c, 0);
        return;
    }
    auto job = std::make_shared<Job>();
    job->work = &work;
    job->chunks = chunks;
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(job);
    }
    if (chunks - 1 >= threads_.size()) {
        wake_.notify_all();
    } else {
        for (std::size_t k = 0; k + 1 < chunks; ++k) wake_.notify_one();
    }
    take(*job, 0);
    {
        std::unique_lock guard(job->lock);
        job->finished.wait(guard, [&] { return job->done.load(std::memory_order_acquire) == chunks; });
    }
    {
        std::lock_guard guard(lock_);
        const auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) jobs_.erase(it);
    }
    if (job->failure) std::rethrow_exception(job->failure);
}

}  // namespace zarvo
