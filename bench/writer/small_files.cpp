// A program writing or removing small files, as a person's programs do, for the rows that
// compare one such program with several at once (its own main, not a benchmark).
//   bench_small_files create FOLDER PREFIX COUNT SIZE   files PREFIX<i>.bin of SIZE bytes
//   bench_small_files delete FOLDER PREFIX COUNT        the same files removed
// Exits 0 once every file was made or removed, else 1 with the failing path on stderr.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 5 || (std::strcmp(argv[1], "create") != 0 && std::strcmp(argv[1], "delete") != 0)) {
        std::fprintf(stderr, "usage: %s create|delete FOLDER PREFIX COUNT [SIZE]\n", argv[0]);
        return 2;
    }
    const bool create = std::strcmp(argv[1], "create") == 0;
    const std::string folder = argv[2];
    const std::string prefix = argv[3];
    const int count = std::atoi(argv[4]);
    const std::string body(argc > 5 ? static_cast<std::size_t>(std::atoi(argv[5])) : 0, 's');
    for (int index = 0; index < count; ++index) {
        const std::string path = folder + "/" + prefix + std::to_string(index) + ".bin";
        if (!create) {
            if (unlink(path.c_str()) != 0) {
                std::fprintf(stderr, "cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
                return 1;
            }
            continue;
        }
        const int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0 || write(descriptor, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
            close(descriptor) != 0) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
