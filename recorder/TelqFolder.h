#pragma once
// The recorder's own folders in a local save folder (`.telq` and what is under it: the status
// records, the ledger and its keys), made with the rights of the save folder they are in: whoever
// may keep calls there may keep these, whoever may read the calls may read them (the owner always
// may). The save folder itself is the user's to make: it is never made here.
#include <string>
#include <sys/types.h>
#include <vector>

namespace telq {

// Makes `path` a folder of mode `mode` unless it is one already. 0 or an errno value.
int makeFolderLike(const std::string& path, mode_t mode);

// Makes each of `subfolders` (relative to `saveFolder`, each after its parent) in the local save
// folder `saveFolder`. 0 or an errno value, with `where` the folder that failed.
int makeTelqFolders(const std::string& saveFolder, const std::vector<std::string>& subfolders,
                    std::string& where);

} // namespace telq
