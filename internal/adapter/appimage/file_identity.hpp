// What a file of ours is, written down so that it can be told apart later from anything put
// at its path since: a regular file by its device, inode, size and modification time; a
// file about to be written by the SHA-256 of its content; a symbolic link by its target.
#pragma once

#include <string>
#include <string_view>

namespace vendaro::appimage {

// The identity of what is at path now, never following a link: a regular file or a
// symbolic link; empty for anything else or nothing.
std::string identityOf(const std::string& path);
// The identity a regular file holding exactly data will have.
std::string contentIdentity(std::string_view data);
// The identity of a regular file's content, read now; empty when it cannot be read.
std::string contentIdentityOf(const std::string& path);
// The identity of a symbolic link to target.
std::string linkIdentity(const std::string& target);

// Whether path holds what identity describes. An empty identity describes nothing.
bool isStill(const std::string& path, const std::string& identity);

}  // namespace vendaro::appimage
