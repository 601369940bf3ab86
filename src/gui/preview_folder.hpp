#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// The folder under which previews are written: $XDG_RUNTIME_DIR when it is a real folder of the
// current user that nobody else can enter (mode 0700), else the private temporary folder; on
// Windows the user's own temporary folder (%TEMP%, inside the profile).
std::string preview_base_folder();

// Every folder a run of the agent may have written previews under, for the start-up clean-up.
std::vector<std::string> preview_base_folders();

// Removes the preview folders of the current user, under each of `bases`, whose owner no longer
// holds their lock: left by a run that died. A folder another running agent (another session of
// the same user) still holds is kept. Returns how many were removed.
int remove_stale_previews(const std::vector<std::string>& bases);

// A private folder (0700) holding one preview, locked while this object lives so that the
// start-up clean-up of another run leaves it alone; removed with what it holds when it goes.
class PreviewFolder {
public:
    static constexpr const char* PREFIX = "quorvel-visualizar-";

    // Makes and locks a fresh folder under `base`; path() is empty when that failed.
    explicit PreviewFolder(const std::string& base);
    ~PreviewFolder();
    // One owner: a copy would remove the folder twice or release the other's lock.
    PreviewFolder(const PreviewFolder&) = delete;
    PreviewFolder& operator=(const PreviewFolder&) = delete;

    const std::string& path() const { return path_; }
    bool valid() const { return !path_.empty(); }

private:
    std::string path_;
    // The lock held on the folder: a descriptor on POSIX, a file HANDLE on Windows; -1 when none.
    std::intptr_t lock_ = -1;
};

}  // namespace quorvel
