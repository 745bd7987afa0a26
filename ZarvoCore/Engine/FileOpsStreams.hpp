#pragma once
// What the file operations ask of a direct transfer's source. The source itself belongs to the
// upload side; these calls keep the file operations to the few questions they need answered.

#include "Platform/Clock/Clock.hpp"

#include <cstdint>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>

namespace zarvo {

class StreamSource;

namespace filestreams {

// What a read must know before it copies bytes of a transfer's staged file.
struct ReadWindow {
    std::int64_t keptHeadEnd = 0;
    std::int64_t released = 0;
    bool everHeldMemory = false;
};

enum class WriteCheck { fits, beyondSize, touchesReleased };

ReadWindow readWindow(StreamSource& source);
// The bytes as the upload would read them (memory laid over the staged file).
std::string read(StreamSource& source, std::int64_t offset, std::int64_t length);
bool hasFailed(StreamSource& source);
WriteCheck checkWrite(StreamSource& source, std::int64_t from, std::int64_t to);
void waitToWrite(StreamSource& source, std::int64_t upTo, std::stop_token stop);
void wrote(StreamSource& source, std::int64_t from, std::int64_t to);
bool inMemory(StreamSource& source);
void setInMemory(StreamSource& source);
void writeToMemory(StreamSource& source, std::string_view data, std::int64_t offset);
std::int64_t announcedSize(StreamSource& source);
std::int64_t front(StreamSource& source);
void close(StreamSource& source);
void fail(StreamSource& source, std::exception_ptr error);
void waitFinished(StreamSource& source, std::stop_token stop);
// Whether the upload has made no progress for longer than the transfer's patience.
bool outOfPatience(StreamSource& source, Clock& clock);

}  // namespace filestreams
}  // namespace zarvo
