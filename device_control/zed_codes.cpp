/*
 * Translates chip layer and device failure codes into the driver's QDRE codes, and turns the
 * operation, control code and qualifier of a command into names for the trace. The formatting
 * functions write into a buffer the caller supplies and return that same buffer, so they share no
 * writable state. Two names in one trace line therefore need two buffers. A value without a name
 * is printed as a hex number rather than dropped.
 */
#include "device_control/zed_codes.h"

#include <cstdio>
#include <cstring>

// Call this only for a failure: 0 is not treated as success but falls to the default and becomes
// QDRE_DEVICE. Codes above 0x1000 pass through unchanged. Several inputs share one result, so the
// original code cannot be recovered from it. For example, transport code 99 arrives as 0x263 and
// leaves as QDRE_TRANSPORT.
DWORD ZED_MapQLX2QDR(DWORD code) {
  if (code > 0x1000) return code;
  switch (code) {
    // Device codes of the status reply.
    case 0x101: return QDRE_HATCH_OPEN;
    case 0x102: return QDRE_PICK_FAILED;
    case 0x103:
    case 0x104:
    case 0x105:
    case 0x106: return QDRE_PAPER_JAM;
    case 0x107: return QDRE_PICK_FAILED_2;
    case 0x108: return QDRE_NO_PAPER;
    case 0x109:
    case 0x110: return QDRE_STATUS_FAILED;
    case 0x10A: return QDRE_CALIBRATION;
    case 0x10B: return QDRE_PAGE_TOO_LONG;
    case 0x10C: return QDRE_PAGE_TOO_SHORT;
    case 0x10D: return QDRE_DEVICE_END_OF_PAGE;
    case 0x10E: return QDRE_MULTI_PICK;
    case 0x121:
    case 0x123: return QDRE_CANCELLED;
    case 0x122: return QDRE_TRANSPORT;
    case 0x201: return QDRE_WRONG_CODE;
    // Chip codes.
    case 0x202: return QDRE_STATUS_FAILED;
    // A missing device and a NULL argument both arrive as this code, so the two look the same from
    // here on.
    case 0x261: return QDRE_NO_DEVICE;
    case 0x262:
    case 0x263:
    case 0x264:
    case 0x265:
    case 0x266:
    case 0x267:
    case 0x268:
    case 0x2A1: return QDRE_TRANSPORT;
    default: return QDRE_DEVICE;
  }
}

namespace {

// The name is passed as an argument, not as the format, and snprintf cuts it to the buffer size
// and always terminates it.
const char* Put(char (&text)[kZedNameSize], const char* name) {
  std::snprintf(text, kZedNameSize, "%s", name);
  return text;
}

// Control code 9, which has no name, comes out as "No Define(0x9)".
const char* Undefined(char (&text)[kZedNameSize], DWORD value) {
  std::snprintf(text, kZedNameSize, "No Define(0x%x)", static_cast<unsigned>(value));
  return text;
}

// Names of control codes 1 to 48; null where the trace has none.
const char* const kDTCNames[49] = {
    nullptr,
    "QDRC_INITIALIZEDRIVER", "QDRC_CONNECTSCANNER", "QDRC_CAPABILITIES", "QDRC_DEVICE_STATUS",
    "QDRC_LINE_IMAGE", "QDRC_BLOCK_IMAGE", "QDRC_START_SCAN", "QDRC_STOP_SCAN",
    nullptr,  // 9
    "QDRC_FW_CODE", "QDRC_SCAN_PARAM", "QDRC_TEST_OPTIONS", "QDRC_DEBUG_OPTIONS",
    "QDRC_GAMMA_TABLE", "QDRC_RGB_MATRIX", "QDRC_CONVOLUTION", "QDRC_CALIB_PARAM",
    "QDRC_NVRAM", "QDRC_MOTOR_SETTING", "QDRC_MOTOR_MOVE", "QDRC_SHADING_DATA",
    "QDRC_LAMP_STATE", "QDRC_REFRESH_SETTING", "QDRC_PICK_MEDIA", "QDRC_EJECT_MEDIA",
    "QDRC_LOOP_PAPER_FEED", "QDRC_STOP_PAPER_FEED", "QDRC_RELEASE_SCANNER",
    "QDRC_TERMINATE_DRIVER", "QDRC_POLLING_BUTTON",
    nullptr,  // 31
    "QDRC_OPEN_BUTTON_THREAD", "QDRC_CLOSE_BUTTON_THREAD", "QDRC_DIAGNOSIS_MODE",
    "QDRC_FACTORY_SHADING", "QDRC_SHADING_REFRESH", "QDRC_NVRAM_REFRESH", "QDRC_DECELERATE",
    "QDRC_CALIB_IMG_LINE_GAIN", "QDRC_CALIB_IMG_LINE_OFFSET", "QDRC_CALIB_IMG_PIXEL_GAIN",
    "QDRC_CALIB_IMG_PIXEL_OFFSET", "QDRC_CALIB_IMG_PWM", "QDRC_CALIB_IMG_PWM",
    "QDRC_PANEL_LCD_STRING", "QDRC_DITHER", "QDRC_COLORDROP_TABLE", "QDRC_Q_TABLE",
};

// A qualifier has a meaning only together with its control code: 1 is QDRD_8BITS_IMAGE under code
// 5 but QDRD_FW_BOOT under code 10. Each row therefore holds both.
struct QualifierName {
  BYTE code;
  WORD qualifier;
  const char* name;
};

// Searched from the top and the first match wins, so the order of rows matters only if a pair
// appears twice. A row with qualifier 0 would never be reached, because ZED_FormatDTQName answers
// 0 before the search.
const QualifierName kDTQNames[] = {
    {3, 1, "QDRD_CAP_GANNET"},
    {4, 1, "QDRD_STATUS_GANNET"},
    {4, 2, "QDRD_STATUS_LASTERR"},
    {4, 3, "QDRD_STATUS_SENSOR"},
    {5, 1, "QDRD_8BITS_IMAGE"},
    {5, 2, "QDRD_8BITS_IMAGE_N_STATUS"},
    {5, 9, "QDRD_8BITS_IMAGE_NOVM"},
    {5, 10, "QDRD_8BITS_IMAGE_N_STATUS_NOVM"},
    {5, 0x11, "QDRD_16BITS_IMAGE"},
    {5, 0x12, "QDRD_16BITS_IMAGE_N_STATUS"},
    {5, 0x19, "QDRD_16BITS_IMAGE_NOVM"},
    {5, 0x1A, "QDRD_16BITS_IMAGE_N_STATUS_NOVM"},
    {6, 1, "QDRD_8BITS_IMAGE"},
    {6, 2, "QDRD_8BITS_IMAGE_N_STATUS"},
    {6, 9, "QDRD_8BITS_IMAGE_NOVM"},
    {6, 10, "QDRD_8BITS_IMAGE_N_STATUS_NOVM"},
    {6, 0x11, "QDRD_16BITS_IMAGE"},
    {6, 0x12, "QDRD_16BITS_IMAGE_N_STATUS"},
    {6, 0x19, "QDRD_16BITS_IMAGE_NOVM"},
    {6, 0x1A, "QDRD_16BITS_IMAGE_N_STATUS_NOVM"},
    {10, 1, "QDRD_FW_BOOT"},
    {10, 2, "QDRD_FW_PROGRAM"},
    {11, 1, "QDRD_SCPARAM_WIA"},
    {11, 2, "QDRD_SCPARAM_GANNET"},
    {12, 1, "QDRD_TEST_GANNET"},
    {14, 1, "QDRD_16x8_GAMMA_RGB"},
    {14, 2, "QDRD_16x8_GAMMA_R"},
    {14, 3, "QDRD_16x8_GAMMA_G"},
    {14, 4, "QDRD_16x8_GAMMA_B"},
    {14, 5, "QDRD_16x8_GAMMA_GRAY"},
    {15, 1, "QDRD_MATRIX_3x3"},
    {16, 1, "QDRD_CONVOLUTION_GANNET"},
    {17, 1, "QDRD_CALIB_GANNET"},
    {18, 1, "QDRD_NVRAM_GANNET"},
    {19, 1, "QDRD_MOTOR_CURVE"},
    {19, 2, "QDRD_MOTOR_DESCRIP"},
    {21, 1, "QDRD_SHADING_RGB"},
    {21, 2, "QDRD_SHADING_R"},
    {21, 3, "QDRD_SHADING_G"},
    {21, 4, "QDRD_SHADING_B"},
    {21, 5, "QDRD_SHADING_GRAY"},
    {22, 1, "QDRD_LAMP_TURN_ON"},
    {22, 2, "QDRD_LAMP_OFF_TIMER"},
};

}  // namespace

// Operation 0 is shown as "NULL", apart from the undefined values, which keep their number.
const char* ZED_FormatOPName(char (&text)[kZedNameSize], DWORD op) {
  switch (op) {
    case 0: return Put(text, "NULL");
    case ZOP_INQUIRY: return Put(text, "ZOP_INQUIRY");
    case ZOP_COMMAND: return Put(text, "ZOP_COMMAND");
    case ZOP_READ: return Put(text, "ZOP_READ");
    case ZOP_WRITE: return Put(text, "ZOP_WRITE");
    default: return Undefined(text, op);
  }
}

const char* ZED_FormatDTCName(char (&text)[kZedNameSize], DWORD code) {
  if (code == 0) return Put(text, "NULL");
  // The bound is tested before the array is indexed, and the null test catches the gaps at 9 and
  // 31. If the table grows, this 49 must grow with it, or the new names stay unused.
  if (code < 49 && kDTCNames[code] != nullptr) return Put(text, kDTCNames[code]);
  return Undefined(text, code);
}

// Both values must match. Qualifier 3 under code 4 gives "QDRD_STATUS_SENSOR", while 3 under code
// 5 finds no row and gives "No Define(0x3)".
const char* ZED_FormatDTQName(char (&text)[kZedNameSize], DWORD code, DWORD qualifier) {
  if (qualifier == 0) return Put(text, "NULL");
  for (const auto& q : kDTQNames)
    if (q.code == code && q.qualifier == qualifier) return Put(text, q.name);
  // Only the qualifier is printed, so the control code has to be traced separately to make the
  // number useful.
  return Undefined(text, qualifier);
}
