#pragma once
// The drive's failures as the file system reports them: each case has one POSIX error number
// (by Linux's symbolic constant), and any error converts to the case that stands for it.

#include <cstddef>
#include <exception>
#include <functional>

namespace zarvo {

class DriveError : public std::exception {
  public:
    enum class Case {
        notFound,       // ENOENT
        exists,         // EEXIST
        notEmpty,       // ENOTEMPTY
        notFolder,      // ENOTDIR
        isFolder,       // EISDIR
        invalidName,    // EINVAL
        offline,        // ENETUNREACH
        quotaExceeded,  // EDQUOT
        stale,          // ESTALE
        notSignedIn,    // EACCES (Linux has no authentication error number)
        noSpace,        // ENOSPC
        ioFailed,       // EIO, the catch-all
    };

    explicit DriveError(Case c) : case_(c) {}

    Case kind() const { return case_; }
    // The POSIX error number of the case.
    int errorNumber() const;
    const char* what() const noexcept override;

    // The drive error that stands for any error (DriveError itself, a full disk, an APIError,
    // else ioFailed). Never fails; an empty pointer gives ioFailed.
    static DriveError from(const std::exception_ptr& error);
    // The same for the exception being handled now (inside a catch block).
    static DriveError fromCurrent() { return from(std::current_exception()); }

    // Whether the error, or any error nested beneath it, says the disk is full (ENOSPC).
    static bool isDiskFull(const std::exception_ptr& error);

    bool operator==(const DriveError& other) const { return case_ == other.case_; }

  private:
    Case case_;
};

// The error number of DriveError::from(error): what a failed volume operation answers.
int driveErrno(const std::exception_ptr& error);

const char* name(DriveError::Case c);

// The one case the remote reports by itself: storage refused a content link (HTTP 401 or 403);
// the holder reads again through a new link. No user-facing text of its own.
class DriveRemoteError : public std::exception {
  public:
    enum class Case { urlExpired };

    explicit DriveRemoteError(Case c = Case::urlExpired) : case_(c) {}
    static DriveRemoteError urlExpired() { return DriveRemoteError(Case::urlExpired); }

    Case kind() const { return case_; }
    const char* what() const noexcept override { return "The content link expired."; }

    bool operator==(const DriveRemoteError& other) const { return case_ == other.case_; }

  private:
    Case case_;
};

}  // namespace zarvo

template <>
struct std::hash<zarvo::DriveError> {
    std::size_t operator()(const zarvo::DriveError& e) const noexcept {
        return std::hash<int>()(static_cast<int>(e.kind()));
    }
};

template <>
struct std::hash<zarvo::DriveRemoteError> {
    std::size_t operator()(const zarvo::DriveRemoteError& e) const noexcept {
        return std::hash<int>()(static_cast<int>(e.kind()));
    }
};
