/*
 * Creates subfolders in a save folder that must already exist, in the order given, and stops at
 * the first failure with its errno value; folders made before it stay.
 */
#include "recorder/TelqFolder.h"

#include <cerrno>
#include <sys/stat.h>

namespace telq {

int makeFolderLike(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    // Looked at again because EEXIST also comes when something that is not a folder took the name
    // meanwhile.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ENOTDIR;
    ::chmod(path.c_str(), mode);
    return 0;
}

int makeTelqFolders(const std::string& saveFolder, const std::vector<std::string>& subfolders,
                    std::string& where) {
    struct stat st {};
    if (::stat(saveFolder.c_str(), &st) != 0) {
        where = saveFolder;
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        where = saveFolder;
        return ENOTDIR;
    }
    // Keeps set-group-id: 02750 stays 02750, while 0550 becomes 0750.
    const mode_t mode = (st.st_mode & 07777 & ~mode_t{S_ISUID}) | S_IRWXU;
    for (const std::string& sub : subfolders) {
        const std::string folder = saveFolder + "/" + sub;
        if (const int err = makeFolderLike(folder, mode); err != 0) {
            where = folder;
            return err;
        }
    }
    return 0;
}

} // namespace telq
