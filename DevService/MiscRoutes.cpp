#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

void registerMiscRoutes(Router&, ServiceState&) {}

}  // namespace zarvo::devservice
