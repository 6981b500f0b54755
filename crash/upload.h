// The crash report's upload: sends the compressed dump to the maker's report service after the
// user said Yes. Runs in the report helper process, never in the crashed one.
#pragma once

namespace zyvrel {

// Posts the report; true when the service took it.
bool UploadReport();

}  // namespace zyvrel
