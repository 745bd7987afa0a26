#pragma once
// One metadata pass: the server jobs the file list asks for (folders made here, renames and
// moves, queued deletes), run on at most `slots` threads of the pass. The jobs are built again
// whenever one ends, so work that a job unblocks (a folder's children once it exists) starts in
// the same pass. A job's key runs once at a time and starts at most attemptsPerPass times a
// pass; after a failure no job starts any more and the running ones end on their own.
//
// The pass knows nothing of the file list or the service: the drive builds the jobs and runs
// each one through `Work`.

#include "Platform/Log/Log.hpp"
#include "ZarvoCore/FileList/DriveNode.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo {

struct MetadataJob {
    enum class Kind { createFolder, move, remove };
    Kind kind = Kind::createFolder;
    std::uint64_t id = 0;  // createFolder and move
    PendingDelete entry;   // remove

    // A folder creation and a move of the same item share one key.
    std::string key() const;
};

class MetadataPass {
  public:
    // What the pass asks of the drive.
    class Work {
      public:
        virtual ~Work() = default;
        // The jobs the file list asks for now, running ones included (the pass leaves them out).
        virtual std::vector<MetadataJob> jobs() = 0;
        // Runs one job on a thread of the pass; false when it failed. Never throws.
        virtual bool perform(const MetadataJob& job, std::stop_token stop) = 0;
    };

    // A job that ends without finishing its work (the item changed during the call, the server
    // kept another name, a name conflict) is built again in the same pass; this many starts per
    // key at most, the rest waits for the next pass.
    static constexpr int attemptsPerPass = 4;

    // `work` must outlive the pass. Slots below one run nothing.
    MetadataPass(Work& work, int slots, log::Logger& log);
    MetadataPass(const MetadataPass&) = delete;
    MetadataPass& operator=(const MetadataPass&) = delete;

    // Runs jobs until none is left, one failed or `stop` asks; returns once none runs, true when
    // a job failed. Called once.
    bool run(std::stop_token stop);

    // The keys of the jobs running now.
    std::set<std::string> running();

  private:
    // Builds the jobs and leaves out the running ones and those started too often.
    std::vector<MetadataJob> buildJobs();
    void runJob(const MetadataJob& job, std::stop_token stop);

    Work& work_;
    const int slots_;
    log::Logger& log_;

    // What the threads of the pass share, under lock_. They take jobs from `queue_` as they
    // are started.
    std::mutex lock_;
    std::condition_variable ended_;
    std::condition_variable queued_;
    std::set<std::string> running_;
    std::map<std::string, int> attempts_;
    std::set<std::string> boundLogged_;
    std::deque<MetadataJob> queue_;
    int idle_ = 0;          // threads waiting for a job
    bool closing_ = false;  // no job comes any more: threads end
    bool failed_ = false;
    int finished_ = 0;  // jobs ended so far
};

}  // namespace zarvo
