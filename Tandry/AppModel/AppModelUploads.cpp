#include "Tandry/AppModel/AppModel.hpp"

namespace zarvo {

void AppModel::foldUploads() {
    UploadBatch next = uploads.get();
    next.update(uploadStatus.get(), clock_.now());
    // Observers hear only of a real change, so an unchanged status redraws nothing.
    uploads.set(std::move(next));
}

}  // namespace zarvo
