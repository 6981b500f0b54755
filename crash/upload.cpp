// The crash report's upload. This build has no report service to post to yet: the step leaves a
// trace line and reports failure.
#include "crash/upload.h"

#include "support/trace.h"

namespace zyvrel {

bool UploadReport() {
  DbgLog("upload not available\n");
  return false;
}

}  // namespace zyvrel
