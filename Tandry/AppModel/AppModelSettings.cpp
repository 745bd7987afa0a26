#include "Tandry/AppModel/AppModel.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

namespace zarvo {

void AppModel::openWebPage(const std::string& path) {
    shell_.openBrowser(options_.webURL.appendingPath(path));
}

void AppModel::requestClearRecentFiles() {
    // The drive's status task takes the marker away once it has dropped the pieces.
    SharedContainer::createContainer();
    SharedContainer::requestCacheClear();
}

}  // namespace zarvo
