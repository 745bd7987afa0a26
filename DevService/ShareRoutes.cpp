#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

void registerShareRoutes(Router&, ServiceState&) {}

}  // namespace zarvo::devservice
