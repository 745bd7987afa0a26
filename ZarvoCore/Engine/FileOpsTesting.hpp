#pragma once
// Hooks that let tests stand in for another thread at points where the file operations can race
// with one. Empty outside tests.

#include <functional>

namespace zarvo::fileopstesting {

// Runs in a save by rename after the replaced item left the file list and before the new file
// takes its place.
std::function<void()>& beforeTakeOver();

// Runs once a finished upload's node has taken the service's id, before the engine goes on with
// the upload's other steps.
std::function<void()>& afterUploadTaken();

}  // namespace zarvo::fileopstesting
