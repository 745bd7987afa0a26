#pragma once
// Hooks that let tests stand in for another thread at points where the file operations can race
// with one. Empty outside tests.

#include <functional>

namespace zarvo::fileopstesting {

// Runs in a save by rename after the replaced item left the file list and before the new file
// takes its place.
std::function<void()>& beforeTakeOver();

// Runs in a metadata pass's build of its jobs, after the queued deletes were read and before
// the jobs that already run are left out.
std::function<void()>& whileBuildingJobs();

}  // namespace zarvo::fileopstesting
