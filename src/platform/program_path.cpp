// What derives from the platform's own ProgramFilePath.

#include "platform/platform.h"

namespace platform {

const std::string& ProgramDirectory() {
  static const std::string directory = DirectoryOf(ProgramFilePath());
  return directory;
}

const std::string& ProgramFileName() {
  static const std::string name = ProgramFilePath().substr(ProgramDirectory().size());
  return name;
}

}  // namespace platform
