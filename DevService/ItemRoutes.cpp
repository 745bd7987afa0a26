#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

void registerItemRoutes(Router&, ServiceState&) {}

}  // namespace zarvo::devservice
