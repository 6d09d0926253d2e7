// chunk_writer: turns a story directory into numbered zip chunk archives.
//
//   chunk_writer [-l LIMIT] [-0] STORY_DIR OUT_DIR
//
// Every regular file under STORY_DIR goes, under its path relative to STORY_DIR
// ('/' separated), into OUT_DIR/archive_000.zip, archive_001.zip, ... in path
// order. An archive holds at most LIMIT bytes of file data (uncompressed; the
// zip headers come on top). A file larger than LIMIT is cut into parts named
// after it with ".1", ".2", ... that fill the current archive and the next ones;
// the engine joins them back into one file of the plain name.
//
// Standard output gets one line per name to register with the engine, in
// archive order: "<name>\t<size>\t<archive id>". Archive ids count from 0.
//
// -0 stores the data (no compression); by default it is deflated.

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct SourceFile {
    std::string name;   // path relative to the story directory
    std::string path;   // path on disk
    uint64_t size;
};

struct Piece {
    std::string name;   // the entry name: the file's name, or name.N for a part
    const SourceFile* file;
    uint64_t start;
    uint64_t length;
};

// Fixed modification time (2001-09-09), so the same story gives the same bytes.
const time_t kEntryTime = 1000000000;

uint32_t fnv1a(const char* text) {
    uint32_t h = 0x811c9dc5u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h = (h ^ *p) * 16777619u;
    }
    return h;
}

bool collect(const std::string& root, const std::string& rel, std::vector<SourceFile>* out) {
    std::string dirPath = rel.empty() ? root : root + "/" + rel;
    DIR* dir = opendir(dirPath.c_str());
    if (!dir) {
        fprintf(stderr, "chunk_writer: cannot read directory %s: %s\n", dirPath.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(dir);
    bool ok = true;
    for (const std::string& n : names) {
        std::string childRel = rel.empty() ? n : rel + "/" + n;
        std::string childPath = root + "/" + childRel;
        struct stat st;
        if (lstat(childPath.c_str(), &st) != 0) {
            fprintf(stderr, "chunk_writer: cannot stat %s: %s\n", childPath.c_str(), strerror(errno));
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = collect(root, childRel, out) && ok;
        } else if (S_ISREG(st.st_mode)) {
            out->push_back({childRel, childPath, static_cast<uint64_t>(st.st_size)});
        } else {
            // Links and special files are not story content; a link could also loop.
            fprintf(stderr, "chunk_writer: skipping %s (not a regular file)\n", childRel.c_str());
        }
    }
    return ok;
}

// Lays the files out over archives: each archive gets at most limit bytes;
// a file that does not fit the current archive starts the next one, and a
// file larger than limit is cut into parts that fill archives in turn.
std::vector<std::vector<Piece>> layout(const std::vector<SourceFile>& files, uint64_t limit) {
    std::vector<std::vector<Piece>> archives(1);
    uint64_t used = 0;
    for (const SourceFile& f : files) {
        if (f.size <= limit) {
            if (used + f.size > limit) {
                archives.emplace_back();
                used = 0;
            }
            archives.back().push_back({f.name, &f, 0, f.size});
            used += f.size;
            continue;
        }
        uint64_t start = 0;
        unsigned part = 1;
        while (start < f.size) {
            if (used == limit) {
                archives.emplace_back();
                used = 0;
            }
            uint64_t length = std::min(limit - used, f.size - start);
            archives.back().push_back({f.name + "." + std::to_string(part), &f, start, length});
            used += length;
            start += length;
            ++part;
        }
    }
    if (archives.back().empty() && archives.size() > 1) {
        archives.pop_back();
    }
    return archives;
}

bool writeArchive(const std::string& path, const std::vector<Piece>& pieces, bool store) {
    remove(path.c_str());
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) {
        fprintf(stderr, "chunk_writer: cannot create %s (libzip error %d)\n", path.c_str(), error);
        return false;
    }
    for (const Piece& p : pieces) {
        zip_source_t* src = p.length == 0
            ? zip_source_buffer(za, nullptr, 0, 0)
            : zip_source_file(za, p.file->path.c_str(), p.start, static_cast<zip_int64_t>(p.length));
        if (!src) {
            fprintf(stderr, "chunk_writer: cannot read %s: %s\n", p.file->path.c_str(), zip_strerror(za));
            zip_discard(za);
            return false;
        }
        zip_int64_t index = zip_file_add(za, p.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            fprintf(stderr, "chunk_writer: cannot add %s: %s\n", p.name.c_str(), zip_strerror(za));
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
        zip_uint64_t i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(za, i, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(za, i, kEntryTime, 0);
    }
    if (zip_close(za) != 0) {
        fprintf(stderr, "chunk_writer: cannot write %s: %s\n", path.c_str(), zip_strerror(za));
        zip_discard(za);
        return false;
    }
    return true;
}

void usage() {
    fprintf(stderr, "usage: chunk_writer [-l LIMIT] [-0] STORY_DIR OUT_DIR\n"
                    "  -l LIMIT  bytes of file data per archive (default 16777216)\n"
                    "  -0        store the files instead of deflating them\n");
}

} // namespace

int main(int argc, char** argv) {
    uint64_t limit = 16u << 20;
    bool store = false;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(argv[++i], &end, 10);
            if (errno != 0 || !end || *end != 0 || v == 0) {
                fprintf(stderr, "chunk_writer: bad limit %s\n", argv[i]);
                return 2;
            }
            limit = v;
        } else if (strcmp(argv[i], "-0") == 0) {
            store = true;
        } else if (argv[i][0] == '-') {
            usage();
            return 2;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) {
        usage();
        return 2;
    }
    std::string root = positional[0];
    std::string outDir = positional[1];
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }

    std::vector<SourceFile> files;
    if (!collect(root, "", &files)) {
        return 1;
    }
    if (files.empty()) {
        fprintf(stderr, "chunk_writer: no files under %s\n", root.c_str());
        return 1;
    }
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });

    std::vector<std::vector<Piece>> archives = layout(files, limit);

    // The engine keys names by their FNV-1a hash: names that hash alike are one file.
    std::map<uint32_t, std::string> seen;
    for (const std::vector<Piece>& pieces : archives) {
        for (const Piece& p : pieces) {
            auto it = seen.find(fnv1a(p.name.c_str()));
            if (it == seen.end()) {
                seen.emplace(fnv1a(p.name.c_str()), p.name);
            } else {
                fprintf(stderr, "chunk_writer: warning: %s and %s have the same hash; the engine sees one file\n",
                        it->second.c_str(), p.name.c_str());
            }
        }
    }

    if (mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "chunk_writer: cannot make %s: %s\n", outDir.c_str(), strerror(errno));
        return 1;
    }
    for (size_t id = 0; id < archives.size(); ++id) {
        char name[32];
        snprintf(name, sizeof name, "archive_%03zu.zip", id);
        if (!writeArchive(outDir + "/" + name, archives[id], store)) {
            return 1;
        }
    }
    for (size_t id = 0; id < archives.size(); ++id) {
        for (const Piece& p : archives[id]) {
            printf("%s\t%" PRIu64 "\t%zu\n", p.name.c_str(), p.length, id);
        }
    }
    return 0;
}
