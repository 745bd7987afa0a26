#pragma once
// A running hash over bytes that arrive in parts (upload pieces, streamed files).

#include "Platform/Crypto/Crypto.hpp"

#include <memory>

struct evp_md_ctx_st;

namespace zarvo::crypto {

class Digest {
  public:
    enum class Kind { sha256, md5 };

    explicit Digest(Kind kind);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(ByteView data);
    // The digest of everything given so far; the digest then starts again, empty.
    Bytes finish();

  private:
    struct Free {
        void operator()(evp_md_ctx_st* c) const;
    };
    Kind kind_;
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace zarvo::crypto
