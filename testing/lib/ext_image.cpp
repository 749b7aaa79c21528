// Small ext2/ext4 images for the sandbox's block devices.
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "internal.h"
#include "vxtesting/appliance.h"

namespace vxt {

namespace {

// One directory per test process for its images, removed when the process ends.
class ImageDir {
public:
    // The directory is made on first use under the mutex, in $TMPDIR when it is set and non-empty,
    // else in /tmp. mkdtemp fills in the XXXXXX, and the same path serves every later call.
    const std::filesystem::path& Get()
    {
        std::lock_guard lock(mutex_);
        if (path_.empty()) {
            const char* base = std::getenv("TMPDIR");
            std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vxt-images-XXXXXX";
            if (!mkdtemp(tmpl.data()))
                detail::ThrowErrno("mkdtemp " + tmpl, errno);
            path_ = tmpl;
        }
        return path_;
    }
    // Runs at static destruction; a failure to remove the tree is swallowed, since an exception
    // leaving a destructor would terminate the process.
    ~ImageDir()
    {
        if (path_.empty())
            return;
        try {
            detail::RemoveTree(path_);
        } catch (const std::exception&) {
        }
    }

private:
    std::mutex mutex_;
    std::filesystem::path path_;
};

ImageDir g_images;
// Atomic so that concurrent calls get distinct file names. The counter is shared by all types,
// e.g. ext4-0.img and then ext2-1.img.
std::atomic<int> g_counter{0};

}  // namespace

std::filesystem::path Appliance::MakeExtImage(std::string_view type, std::string_view size,
                                              const std::filesystem::path& contentDir, std::string_view features)
{
    if (type != "ext2" && type != "ext3" && type != "ext4")
        throw std::runtime_error("MakeExtImage: type must be ext2, ext3 or ext4, not \"" + std::string(type) + "\"");
    const std::filesystem::path image =
        g_images.Get() / (std::string(type) + "-" + std::to_string(g_counter++) + ".img");
    // The image path and then the size end the argument list; -O and -d are added only when
    // features or a content directory are given.
    std::vector<std::string> argv = {"/sbin/mke2fs", "-q", "-F", "-t", std::string(type), "-E", "root_owner=0:0"};
    if (!features.empty()) {
        argv.push_back("-O");
        argv.push_back(std::string(features));
    }
    if (!contentDir.empty()) {
        argv.push_back("-d");
        argv.push_back(contentDir.string());
    }
    argv.push_back(image.string());
    argv.push_back(std::string(size));
    detail::ProcessResult r = detail::RunProcess(argv);
    // Any nonzero status throws, with mke2fs's standard error and output in the message.
    if (r.status != 0)
        throw std::runtime_error("MakeExtImage: mke2fs " + std::string(type) + " " + std::string(size) +
                                 " exited with " + std::to_string(r.status) + ": " + r.err + r.out);
    return image;
}

}  // namespace vxt
