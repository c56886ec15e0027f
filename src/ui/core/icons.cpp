// The nine 32 x 32 icons, drawn as character art and turned into straight-alpha R, G, B, A
// pixels at compile time. '.' is transparent; the letters are the palette below.
#include <array>

#include "ui/core/widgets.h"

namespace {

// Sets both the number of rows and the columns read from each, so every icon takes 32 x 32 x 4 =
// 4096 bytes. More than 32 rows does not compile; with fewer, the remaining row pointers are null
// and reading them stops the compile-time evaluation. Characters past column 31 of a row are
// ignored without a message.
constexpr int kSide = 32;
using art = const char* const[kSide];
using pixels = std::array<uint8_t, kSide * kSide * 4>;

// Ties one art letter to its colour, 0xRRGGBB, and its opacity. Alpha is kept apart because the
// colour bytes are written unmultiplied.
struct ink {
  char key;
  uint32_t rgb;
  uint8_t alpha;
};
// Shared by all the icons, so changing a shade recolours each icon that uses its letter. Keys must
// stay unique: paint does not stop at the first match, so the last entry with a repeated key would
// win. A letter with no entry here is not reported and comes out transparent, just as '.' does.
constexpr ink kInks[] = {
    {'A', 0xEAB969, 255},  // amber: folder, house and padlock bodies
    {'D', 0xB98A45, 255},  // darker amber: the back of a folder
    {'T', 0x42D6B4, 255},  // teal: the symbols
    {'P', 0xEB829F, 255},  // pink: the fast end of the speedometer
    {'G', 0x92A7C2, 255},  // grey: shackle, antenna, plug
    {'W', 0xE7F0FF, 255},  // light: the USB stick
    {'K', 0x24364F, 255},  // dark: plug contacts
};

// Looks up each character in kInks and writes four bytes for a match. The results initialise
// constexpr arrays, so the whole conversion must be a constant expression: a row that ends too
// early for column 31 to be read fails the build instead of reading stray memory at run time.
constexpr pixels paint(art rows) {
  // The zeroes are what make unmatched cells transparent, as nothing is written for them below.
  pixels out{};
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      for (const ink& i : kInks)
        if (rows[y][x] == i.key) {
          // Byte offset of the pixel, rows first. The first 'D' of the open folder, at row 7,
          // column 3, gives (7 x 32 + 3) x 4 = 908, so bytes 908 to 911 become B9 8A 45 FF.
          const int at = (y * kSide + x) * 4;
          // The casts keep the low 8 bits after each shift: 0xEAB969 >> 8 is 0xEAB9, which leaves
          // B9 for green.
          out[at] = static_cast<uint8_t>(i.rgb >> 16);
          out[at + 1] = static_cast<uint8_t>(i.rgb >> 8);
          out[at + 2] = static_cast<uint8_t>(i.rgb);
          // Every ink has alpha 255, so pixels are either opaque or fully clear and the icons have
          // no softened edges.
          out[at + 3] = i.alpha;
        }
  return out;
}

// open folder
constexpr art k_folder = {
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "...DDDDDDDDD....................",
    "...DDDDDDDDDD...................",
    "...DDDDDDDDDDD..................",
    "...DDDDDDDDDDDDDDDDDDDDDDDD.....",
    "...DDDDDDDDDDDDDDDDDDDDDDDD.....",
    "...DDDDDDDDDDDDDDDDDDDDDDDD.....",
    "...DDDDDDDDDDDDDDDDDDDDDDDD.....",
    "...DD..AAAAAAAAAAAAAAAAAAAAAAAA.",
    "...DD..AAAAAAAAAAAAAAAAAAAAAAAA.",
    "...DD.AAAAAAAAAAAAAAAAAAAAAAAA..",
    "...DD.AAAAAAAAAAAAAAAAAAAAAAAA..",
    "...DD.AAAAAAAAAAAAAAAAAAAAAAAA..",
    "...DDAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...DDAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...DDAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...DAAAAAAAAAAAAAAAAAAAAAAAA....",
    "...DAAAAAAAAAAAAAAAAAAAAAAAA....",
    "...DAAAAAAAAAAAAAAAAAAAAAAAA....",
    "...AAAAAAAAAAAAAAAAAAAAAAAA.....",
    "...AAAAAAAAAAAAAAAAAAAAAAAA.....",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};
// The amber front is 24 pixels wide on each of its rows, while its left edge moves from column 7
// at row 14 to column 3 at row 25. Moving one end of a row without the other would bend the
// slanted sides.
constexpr pixels p_folder = paint(k_folder);

// speedometer: arc from teal through amber to pink, amber needle, teal bar
constexpr art k_speed = {
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "...........AAAAAAAAAA...........",
    ".........AAAAAAAAAAAAAA.........",
    ".......TTAAAAAAAAAAAAAAPP.......",
    "......TTTTAAA......AAAPPPP......",
    ".....TTTTT............PAAPP.....",
    "....TTTTT.............AAAPPP....",
    "....TTTT.............AAAPPPP....",
    "...TTTT.............AAA..PPPP...",
    "...TTT.............AAA....PPP...",
    "..TTTT.............AA.....PPPP..",
    "..TTTT............AAA.....PPPP..",
    "..TTT............AAA.......PPP..",
    "..TTT.........AAAAA........PPP..",
    "..TTT.........AAAA.........PPP..",
    "..............AAAA..............",
    "..............AAAA..............",
    "................................",
    "................................",
    "................................",
    "................................",
    "......TTTTTTTTTTTTTTTTTTTT......",
    "......TTTTTTTTTTTTTTTTTTTT......",
    "......TTTTTTTTTTTTTTTTTTTT......",
    "................................",
    "................................",
    "................................",
};
// A cell holds a single letter, so overlaps are settled in the art itself: where the needle's tip
// crosses the pink arc, at row 10, columns 23 and 24 are 'A' and the cells around them stay 'P'.
constexpr pixels p_speed = paint(k_speed);

// closed folder with an upward arrow
constexpr art k_folder_up = {
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "...DDDDDDDDD....................",
    "...DDDDDDDDDD...................",
    "...DDDDDDDDDDD..................",
    "...DDDDDDDDDDDDDDDDDDDDDDDDDD...",
    "...DDDDDDDDDDDDDDDDDDDDDDDDDD...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAATAAAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTAAAAAAAAAAAA...",
    "...AAAAAAAAAATTTTTAAAAAAAAAAA...",
    "...AAAAAAAAATTTTTTTAAAAAAAAAA...",
    "...AAAAAAAATTTTTTTTTAAAAAAAAA...",
    "...AAAAAAATTTTTTTTTTTAAAAAAAA...",
    "...AAAAAAAAAATTTTTAAAAAAAAAAA...",
    "...AAAAAAAAAATTTTTAAAAAAAAAAA...",
    "...AAAAAAAAAATTTTTAAAAAAAAAAA...",
    "...AAAAAAAAAATTTTTAAAAAAAAAAA...",
    "...AAAAAAAAAATTTTTAAAAAAAAAAA...",
    "...AAAAAAAAAATTTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};
// The arrowhead widens by two a row, from 1 pixel at row 13 to 11 at row 18, centred on column 15.
// The folder spans columns 3 to 28, an even width, so the arrow has 12 amber pixels left of its
// tip and 13 right of it.
constexpr pixels p_folder_up = paint(k_folder_up);

// closed folder with a plus sign
constexpr art k_folder_new = {
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "...DDDDDDDDD....................",
    "...DDDDDDDDDD...................",
    "...DDDDDDDDDDD..................",
    "...DDDDDDDDDDDDDDDDDDDDDDDDDD...",
    "...DDDDDDDDDDDDDDDDDDDDDDDDDD...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAATTTTTTTTTTTTAAAAAAA...",
    "...AAAAAAATTTTTTTTTTTTAAAAAAA...",
    "...AAAAAAATTTTTTTTTTTTAAAAAAA...",
    "...AAAAAAATTTTTTTTTTTTAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAATTTTAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};
// The plus is 12 x 12 with arms 4 thick. Its even size centres it exactly in the 26-pixel folder,
// with 7 amber pixels either side of the crossbar.
constexpr pixels p_folder_new = paint(k_folder_new);

// house with a door
constexpr art k_home = {
    "................................",
    "................................",
    "................................",
    "...............AA...............",
    "..............AAAA..............",
    ".............AAAAAA...AAAA......",
    "............AAAAAAAA..AAAA......",
    "...........AAAAAAAAAA.AAAA......",
    "..........AAAAAAAAAAAAAAAA......",
    ".........AAAAAAAAAAAAAAAAA......",
    "........AAAAAAAAAAAAAAAAAA......",
    ".......AAAAAAAAAAAAAAAAAAA......",
    "......AAAAAAAAAAAAAAAAAAAA......",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    "....AAAAAAAAAAAAAAAAAAAAAAAA....",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".....AAAAAAAATTTTTTAAAAAAAA.....",
    ".............TTTTTT.............",
    "................................",
    "................................",
};
// The chimney uses the roof's letter and merges with it from row 8 down. The door runs one row
// below the walls, to row 29, as a step.
constexpr pixels p_home = paint(k_home);

// closed folder
constexpr art k_folder_closed = {
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "...DDDDDDDDD....................",
    "...DDDDDDDDDD...................",
    "...DDDDDDDDDDD..................",
    "...DDDDDDDDDDDDDDDDDDDDDDDDDD...",
    "...DDDDDDDDDDDDDDDDDDDDDDDDDD...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "...AAAAAAAAAAAAAAAAAAAAAAAAAA...",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};
// The outline, rows 7 to 26 and columns 3 to 28, is repeated in the upward-arrow and plus-sign
// folders. The three arts are separate literals, so a change of shape has to be made in each.
constexpr pixels p_folder_closed = paint(k_folder_closed);

// Wi-Fi waves
constexpr art k_wifi = {
    "................................",
    "................................",
    "................................",
    "................................",
    ".........TTTTTTTTTTTTTT.........",
    ".......TTTTTTTTTTTTTTTTTT.......",
    ".....TTTTTTTTTTTTTTTTTTTTTT.....",
    "...TTTTTTTTT........TTTTTTTTT...",
    "..TTTTTT................TTTTTT..",
    "TTTTTT....................TTTTTT",
    "TTTTT......................TTTTT",
    "TTT.......TTTTTTTTTTTT.......TTT",
    ".T......TTTTTTTTTTTTTTTT......T.",
    ".......TTTTTTTTTTTTTTTTTT.......",
    ".....TTTTTTT........TTTTTTT.....",
    "....TTTTTT............TTTTTT....",
    ".....TTT................TTT.....",
    "......T..................T......",
    "............TTTTTTTT............",
    "..........TTTTTTTTTTTT..........",
    ".........TTTTTTTTTTTTTT.........",
    "..........TTTT....TTTT..........",
    "...........T........T...........",
    "...............TT...............",
    "..............TTTT..............",
    ".............TTTTTT.............",
    ".............TTTTTT.............",
    "..............TTTT..............",
    "...............TT...............",
    "................................",
    "................................",
    "................................",
};
// The outer wave reaches columns 0 and 31, so this icon has no side margin of its own. The gaps
// between the waves are transparent and show whatever lies behind.
constexpr pixels p_wifi = paint(k_wifi);

// padlock
constexpr art k_lock = {
    "................................",
    "................................",
    "................................",
    "................................",
    ".............GGGGGG.............",
    "...........GGGGGGGGGG...........",
    "..........GGGGGGGGGGGG..........",
    ".........GGGGG....GGGGG.........",
    "........GGGG........GGGG........",
    "........GGG..........GGG........",
    ".......GGGG..........GGGG.......",
    ".......GGG............GGG.......",
    ".......GGG............GGG.......",
    ".......GGG............GGG.......",
    ".......GGG............GGG.......",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAATTTAAAAAAAAAA.....",
    ".....AAAAAAAATTTTTAAAAAAAAA.....",
    ".....AAAAAAAATTTTTAAAAAAAAA.....",
    ".....AAAAAAAATTTTTAAAAAAAAA.....",
    ".....AAAAAAAAATTTTAAAAAAAAA.....",
    ".....AAAAAAAAATTTTAAAAAAAAA.....",
    ".....AAAAAAAAATTTTAAAAAAAAA.....",
    ".....AAAAAAAAATTTTAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    ".....AAAAAAAAAAAAAAAAAAAAAA.....",
    "................................",
    "................................",
};
// The opening of the shackle is transparent, but the keyhole is painted teal and does not let the
// background through. The shackle's legs stop at row 14, directly on top of the body.
constexpr pixels p_lock = paint(k_lock);

// USB Wi-Fi stick with an antenna
constexpr art k_usb_wifi = {
    "................................",
    "................................",
    ".........G......................",
    "........GGG.....................",
    "........GGG.....................",
    ".........GG.....................",
    ".........GG.....................",
    ".........GG.....................",
    ".........GG.....................",
    ".........GG.....................",
    ".........GG.....................",
    ".........GG.....................",
    ".........GG.....................",
    "......WWWWWWWWWWWWWWW...........",
    "......WWWWWWWWWWWWWWW...........",
    "......WWWWWWWWWWWWWWW...........",
    "......WWWWWWWWWWWWWWGGGGGGGGG...",
    "......WWWWTTTTTTWWWWGGGGGGGGG...",
    "......WWWTTTTTTTTWWWGGGKKGGGG...",
    "......WWTTWWWWWWTTWWGGGKKGGGG...",
    "......WWWWWTTTTWWWWWGGGKKGGGG...",
    "......WWWWTTTTTTWWWWGGGKKGGGG...",
    "......WWWWWWTTWWWWWWGGGGGGGGG...",
    "......WWWWWWTTWWWWWWGGGGGGGGG...",
    "......WWWWWWWWWWWWWWW...........",
    "......WWWWWWWWWWWWWWW...........",
    "......WWWWWWWWWWWWWWW...........",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};
// The contacts, columns 23 and 24 of rows 18 to 21, replace plug letters instead of being layered
// over them. This is the only art that uses 'W' and 'K', so those two inks can be adjusted without
// touching other icons.
constexpr pixels p_usb_wifi = paint(k_usb_wifi);

}  // namespace

// Each icon points at its array without copying it. The arrays have static storage, so the
// pointers stay valid for the whole run and must not be freed. A const at namespace scope is
// private to its source file unless an earlier declaration says extern, so a new icon needs such a
// declaration before its definition here.
const qm_icon qm_icon_folder = {kSide, kSide, p_folder.data()};
// All the pixel arrays have the same type, so pairing an icon with the wrong one still compiles.
const qm_icon qm_icon_speed = {kSide, kSide, p_speed.data()};
const qm_icon qm_icon_folder_up = {kSide, kSide, p_folder_up.data()};
const qm_icon qm_icon_folder_new = {kSide, kSide, p_folder_new.data()};
const qm_icon qm_icon_home = {kSide, kSide, p_home.data()};
const qm_icon qm_icon_folder_closed = {kSide, kSide, p_folder_closed.data()};
const qm_icon qm_icon_wifi = {kSide, kSide, p_wifi.data()};
const qm_icon qm_icon_lock = {kSide, kSide, p_lock.data()};
const qm_icon qm_icon_usb_wifi = {kSide, kSide, p_usb_wifi.data()};
