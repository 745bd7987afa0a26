#include "DevService/ServiceState.hpp"

namespace zarvo::devservice {

void registerUploadRoutes(Router&, ServiceState&) {}

}  // namespace zarvo::devservice
