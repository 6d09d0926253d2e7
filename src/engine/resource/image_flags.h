#pragma once
// Debug switches of the image loader, set by option words before a story
// loads and read when images are loaded.

namespace kelvo {

// "-colormips": replace every loaded picture by coloured debug mip levels.
void setImageColourMips(bool on);
bool imageColourMips();

} // namespace kelvo
