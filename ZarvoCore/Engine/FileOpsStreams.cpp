// The file operations' questions to a direct transfer, answered by its source when the upload
// side is built in. Without it no transfer can exist, so the fallbacks are never reached.

#include "ZarvoCore/Engine/FileOpsStreams.hpp"

#include "ZarvoCore/Foundation/DriveError.hpp"

#if __has_include("ZarvoCore/Transfers/Streams/StreamSource.hpp")
#include "ZarvoCore/Transfers/Streams/StreamSource.hpp"
// Selects the forwarding half below. The other half defines the same functions, so callers link
// either way.
#define ZARVO_FILE_OPS_STREAMS 1
#endif

#include <span>

namespace zarvo::filestreams {

#ifdef ZARVO_FILE_OPS_STREAMS

// Three separate questions to the source, asked in the order of the fields.
ReadWindow readWindow(StreamSource& source) {
    return {source.keptHeadEnd(), source.released(), source.everHeldMemory()};
}

std::string read(StreamSource& source, std::int64_t offset, std::int64_t length) {
    return source.read(offset, length);
}

bool hasFailed(StreamSource& source) {
    return source.failure() != nullptr;
}

// Translates the source's own enum into the one of the header, which only forward declares
// StreamSource, so callers need not include the upload side.
WriteCheck checkWrite(StreamSource& source, std::int64_t from, std::int64_t to) {
    switch (source.checkWrite(from, to)) {
        case StreamSource::WriteCheck::fits:
            return WriteCheck::fits;
        case StreamSource::WriteCheck::beyondSize:
            return WriteCheck::beyondSize;
        case StreamSource::WriteCheck::touchesReleased:
            return WriteCheck::touchesReleased;
    }
    // Reached only for a value outside the three named ones; it is then answered as a refusal, not
    // as a fit.
    return WriteCheck::touchesReleased;
}

void waitToWrite(StreamSource& source, std::int64_t upTo, std::stop_token stop) {
    source.waitToWrite(upTo, std::move(stop));
}

void wrote(StreamSource& source, std::int64_t from, std::int64_t to) {
    source.wrote(from, to);
}

bool inMemory(StreamSource& source) {
    return source.inMemory();
}

// One way only: the file operations can switch a transfer to memory but not back through this
// call.
void setInMemory(StreamSource& source) {
    source.setInMemory(true);
}

void writeToMemory(StreamSource& source, std::string_view data, std::int64_t offset) {
    // The span only views the caller's bytes, so nothing is copied on this side of the call.
    source.writeToMemory(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), offset);
}

std::int64_t announcedSize(StreamSource& source) {
    return source.size();
}

std::int64_t front(StreamSource& source) {
    return source.front();
}

void close(StreamSource& source) {
    source.close();
}

void fail(StreamSource& source, std::exception_ptr error) {
    source.fail(std::move(error));
}

void waitFinished(StreamSource& source, std::stop_token stop) {
    source.waitFinished(std::move(stop));
}

bool outOfPatience(StreamSource& source, Clock& clock) {
    // Strictly longer: with a patience of 60 and the last progress at 100, the answer is still
    // false at 160 and true just after. The clock must be the one that lastProgress() was taken
    // from.
    return clock.monotonicNow() - source.lastProgress() > source.limits().patience;
}

#else

namespace {
// Being noreturn, it lets the fallbacks with a result end without a return statement.
[[noreturn]] void unavailable() {
    throw DriveError(DriveError::Case::ioFailed);
}
}  // namespace

// The source is only a declared type in this half, so the fallbacks take the reference and never
// look inside.
ReadWindow readWindow(StreamSource&) {
    unavailable();
}
std::string read(StreamSource&, std::int64_t, std::int64_t) {
    unavailable();
}
// Questions with a yes or no get the answer that stops a transfer: failed here, a refused write in
// checkWrite() and no patience left in outOfPatience().
bool hasFailed(StreamSource&) {
    return true;
}
WriteCheck checkWrite(StreamSource&, std::int64_t, std::int64_t) {
    return WriteCheck::touchesReleased;
}
void waitToWrite(StreamSource&, std::int64_t, std::stop_token) {
    unavailable();
}
// Reports that expect no answer do nothing, while calls that would have to wait or move bytes
// throw ioFailed.
void wrote(StreamSource&, std::int64_t, std::int64_t) {}
bool inMemory(StreamSource&) {
    return false;
}
void setInMemory(StreamSource&) {}
void writeToMemory(StreamSource&, std::string_view, std::int64_t) {
    unavailable();
}
std::int64_t announcedSize(StreamSource&) {
    return 0;
}
std::int64_t front(StreamSource&) {
    return 0;
}
void close(StreamSource&) {}
void fail(StreamSource&, std::exception_ptr) {}
void waitFinished(StreamSource&, std::stop_token) {
    unavailable();
}
bool outOfPatience(StreamSource&, Clock&) {
    return true;
}

#endif

}  // namespace zarvo::filestreams
