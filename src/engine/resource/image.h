#pragma once
// The engine's in-memory picture: one block of pixel data, a pixel-format id,
// a texture type and, per face, a table of mip levels with their sizes and
// offsets into the block. Texture creation, screenshots and render targets
// use it; decoding files into it is the image loader's work.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class FileSystem;

struct MipRecord {
    u32 width = 0;
    u32 height = 0;
    u32 depth = 0;
    u32 level = 0;
    u32 size = 0;   // bytes
    u32 offset = 0; // into the pixel block
};

class Image {
public:
    enum Type : u32 {
        TypeNone = 0,
        Type2D = 1,
        TypeCube = 3,
        TypeRenderbuffer = 4,
        TypeNative = 5,
        TypeLayered = 6, // one face per depth slice
    };

    // 0 x 0, PF_RGBA8, type 0, one mip and layer, no data, no faces.
    Image();
    // Stores the fields; owns no data (given data stays the caller's). The
    // mip records halve width, height and depth per level (never below 1),
    // with size and offset 0; types other than 1, 3, 4 and 6 get no faces.
    Image(u32 width, u32 height, u32 depth, u32 format, u32 type, u32 mipCount, u32 layerCount,
          const void* data, u32 dataSize);
    // Frees the block when the image owns it.
    ~Image();

    // Re-initialises the image as the constructor does (frees an owned
    // block first); type 5 gets one face too, and every record's size is the
    // data size.
    void setup(u32 width, u32 height, u32 depth, u32 format, u32 type, u32 mipCount, u32 layerCount,
               const void* data, u32 dataSize);
    // Frees the old block and allocates a zeroed, owned block of
    // imageByteSize(width, height, format) bytes; width and height are set,
    // the format is not. False when the size does not fit or the
    // allocation fails (the image then has no data).
    bool allocate(u32 width, u32 height, u32 format);
    // Frees an owned block; no data, size 0, width, height and depth 0.
    void freeData();

    // Null when face or level has no record.
    const MipRecord* getMip(u32 face, u32 level) const;
    MipRecord* getMip(u32 face, u32 level);
    u32 faceCount() const { return m_faces.count(); }
    // Records of one face; 0 for a face out of range.
    u32 mipRecordCount(u32 face) const;

    // Reads the whole file through fs (the default file system when null)
    // and decodes it with loadFromMemory; the name becomes the path. Anything
    // it cannot read becomes the 4 x 4 magenta picture (not owned) with one
    // warning naming the path and the reason. Always true.
    bool load(FileSystem* fs, const char* path);
    // Decodes a DDS file (path's extension "dds" in any letter case). True
    // when it was read; otherwise false and the image is the magenta picture.
    // Keeps the border setting; the name becomes the path.
    bool loadFromMemory(const char* path, const u8* bytes, u32 size);
    // The 4 x 4 magenta picture over a static block (bytes FF 00 FF FF).
    void setMagenta();
    // Surrounds every level of an RGBA8 picture with a transparent white
    // border of about border pixels (each side padded so that size + border
    // is a multiple of 4 where the formula allows). False, unchanged, for
    // another format, no data, or a size that does not fit.
    bool addBorder(i32 border);
    // Replaces the picture by coloured RGB8 debug levels: green at level 0
    // through yellow to red at the last (1 x 1) level; one face, type 1.
    bool makeColourMips();
    // Requests a transparent border of that many pixels from the next DDS
    // read (RGBA8 pictures only); -1 none.
    void setBorder(i32 border) { m_border = border; }

    // Writes an uncompressed true-colour TGA file (bottom-left origin, the
    // rows as stored): 24-bit for PF_RGB8, 32-bit for PF_RGBA8. False, with
    // an error line, for no pixels, another format (checked before the file
    // is opened), a size TGA cannot hold, a file that does not open ("wb")
    // or a failed write.
    bool save(FileSystem* fs, const char* path) const;

    u32 width() const { return m_width; }
    u32 height() const { return m_height; }
    u32 depth() const { return m_depth; }
    u32 mipCount() const { return m_mipCount; }
    u32 layerCount() const { return m_layerCount; }
    const u8* data() const { return m_data; }
    // The block when the image owns it, else null: borrowed pixels are never
    // written through an image.
    u8* ownedData() { return m_ownsData != 0 ? m_data : nullptr; }
    u32 dataSize() const { return m_dataSize; }
    i32 border() const { return m_border; }
    u32 format() const { return m_format; }
    u32 type() const { return m_type; }
    // 0 none; 1 DXT (58-60); 2 ETC1, ATC, ETC2 (54, 55, 61); 3 with alpha
    // (56, 57, 62).
    u32 compression() const { return m_compression; }
    const String& name() const { return m_name; }
    void setName(const char* name) { m_name.assign(name); }
    bool ownsData() const { return m_ownsData != 0; }

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

private:
    // The DDS reader behind loadFromMemory; reason names the first fault.
    bool readDds(const u8* bytes, u32 size, const char** reason);
    void init(u32 width, u32 height, u32 depth, u32 format, u32 type, u32 mipCount, u32 layerCount,
              const void* data, u32 dataSize, bool forSetup);

    u32 m_width = 0;
    u32 m_height = 0;
    u32 m_depth = 0; // 0 for flat pictures
    u32 m_mipCount = 1;
    u32 m_layerCount = 1;
    u8* m_data = nullptr;
    u32 m_dataSize = 0;
    i32 m_border = -1;    // pixels of transparent border requested; -1 none
    u32 m_format = 34;    // PF_RGBA8
    u32 m_type = 0;
    u32 m_compression = 0;
    String m_name;
    u8 m_ownsData = 1;
    Array<Array<MipRecord>> m_faces;
};

// The block-compression family of a pixel format (see Image::compression).
u32 imageCompressionFamily(u32 format);

} // namespace kelvo
