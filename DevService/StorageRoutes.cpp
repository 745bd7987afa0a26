#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

void registerStorageRoutes(Router&, ServiceState&) {}

}  // namespace zarvo::devservice
