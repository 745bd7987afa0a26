#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

void registerKeyRoutes(Router&, ServiceState&) {}

}  // namespace zarvo::devservice
