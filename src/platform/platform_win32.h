#pragma once

// What the Windows parts of the program need beyond platform.h: the wide-character forms of the
// paths that the file system and the service manager take. Texts stay in the system's code page
// everywhere else; only these reach the system in wide characters, so that the program works
// from a folder whose name the code page cannot spell.

#include <string>
#include <string_view>

namespace platform {

// The running executable's full path as the system names it. Throws std::runtime_error when the
// system cannot tell it.
const std::wstring& ProgramFilePathW();

// `text` in the system's code page, in wide characters.
std::wstring Widen(std::string_view text);

// Wide `text` in the system's code page; a letter the code page lacks becomes "?".
std::string FromWide(std::wstring_view text);

// The wide form of a path given in the system's code page. A path beneath the program directory,
// spelled as ProgramDirectory() spells it, is given that directory's real name, letters the code
// page lacks included.
std::wstring WidePath(const std::string& path);

}  // namespace platform
