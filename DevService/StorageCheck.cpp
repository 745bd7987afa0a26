// The storage's part of --check: a file written, synced and dropped where contents go.

#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

std::string checkStorage(ServiceState& s) {
    if (s.options.s3) {
        s.contents->check();
        return "storage: S3 bucket " + s.options.s3->bucket + " at " + s.options.s3->endpoint +
               " is writable";
    }
    BlobStore::Writer probe(s.blobs.tmpDir());
    static const char bytes[] = "check";
    if (!probe.write(bytes, sizeof bytes - 1))
        throw std::runtime_error("cannot write in " + s.blobs.tmpDir().string());
    probe.sync();
    probe.abort();
    return "storage: folder " + s.blobs.tmpDir().parent_path().string() + " is writable";
}

}  // namespace zarvo::devservice
