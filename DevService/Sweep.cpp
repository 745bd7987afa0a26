#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

void sweep(ServiceState& s) {
    s.db.run("DELETE FROM auth_codes WHERE expires_at < ?", {s.nowMs()});
}

}  // namespace zarvo::devservice
