// Pictures of the dialogs as the user sees them, and the checks that a picture alone would leave to the eye: every
// visible control inside the dialog, no two visible controls on top of each other, and no text cut off by its control.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace useal::test {

// What is wrong with the layout of the dialog's visible controls, one line each; empty when nothing is.
std::vector<std::wstring> LayoutProblems(HWND dialog);

// Saves the dialog's window, as the screen shows it, as a 24-bit BMP file named `name`.bmp in the folder that the
// environment variable USEAL_SCREENSHOTS names (a Unix path is taken as one on drive Z:). Does nothing when it is not
// set; false when the picture could not be saved.
bool SaveScreenshot(HWND dialog, const std::wstring& name);

} // namespace useal::test
