/*
 * Makes a fresh folder on construction and swaps it into the environment, then puts the old value
 * back and removes the folder on destruction. The variable belongs to the whole process, so drives
 * that overlap must go in reverse order of creation.
 */
#pragma once
// A private system drive for one test: a temporary folder that KOVA_SYSTEM_DRIVE
// points at while the object lives. Plain C++ so the relay tests can use it too.
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

class TempSystemDrive {
public:
    TempSystemDrive()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kova-drive-XXXXXX";
        // mkdtemp replaces the six X in the buffer itself, so pattern then holds the real name; on
        // failure path_ is empty and the destructor removes nothing.
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        const char* old = std::getenv("KOVA_SYSTEM_DRIVE");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        ::setenv("KOVA_SYSTEM_DRIVE", path_.c_str(), 1);
    }
    ~TempSystemDrive()
    {
        if (hadOld_)
            ::setenv("KOVA_SYSTEM_DRIVE", old_.c_str(), 1);
        else
            ::unsetenv("KOVA_SYSTEM_DRIVE");
        if (!path_.empty() && std::getenv("KOVA_KEEP_TEST_FILES") == nullptr)
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempSystemDrive(const TempSystemDrive&) = delete;
    TempSystemDrive& operator=(const TempSystemDrive&) = delete;

    const std::string& path() const { return path_; }

    int countFilesStartingWith(const std::string& subdir, const std::string& prefix) const
    {
        int count = 0;
        // A folder that cannot be opened counts as 0, like one without a match.
        if (DIR* dir = ::opendir((path_ + "/" + subdir).c_str())) {
            while (dirent* entry = ::readdir(dir))
                count += std::string(entry->d_name).rfind(prefix, 0) == 0 ? 1 : 0;
            ::closedir(dir);
        }
        return count;
    }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};
