// The command block and status record between the scanner interface object and device
// control, the code sets they carry, the device-control error codes, the map from device
// and chip codes to them, and the names of the codes for the trace.
#pragma once

#include <cstddef>

#include "device_control/zed_records.h"
#include "platform/types.h"

// The command block: the wire packet's layout with the host's numbering of control codes.
struct QDR_VndCmd {
  DWORD dwSignature;  // 0x200
  BYTE byOP;          // QDR_OpCode
  BYTE byReserved1;
  BYTE byDTC;         // QDR_CtrlCode
  BYTE byReserved2;
  WORD wDTQ;          // QDR_DataQualifier, or a value (NVRAM address, panel item, ...)
  WORD wReserved;
  DWORD dwDataLength;
};
static_assert(sizeof(QDR_VndCmd) == 16);
static_assert(offsetof(QDR_VndCmd, byOP) == 4);
static_assert(offsetof(QDR_VndCmd, byDTC) == 6);
static_assert(offsetof(QDR_VndCmd, wDTQ) == 8);
static_assert(offsetof(QDR_VndCmd, dwDataLength) == 12);

// The status record every dispatcher call fills: the device's status reply, then the
// device handle in use. After a dispatcher call dwLastErr holds a QDR_Error.
struct QDR_ImgStatus {
  DWORD dwLastErr;
  BYTE bySensorStatus;
  BYTE byButtonStatus;
  BYTE byFWInfo;
  BYTE byPageCount;
  union {
    struct {
      DWORD dwScanningLines;
      BYTE byReserved1[4];
    };
    struct {
      BYTE byPanelCount;
      BYTE byPanelErrCode;
      BYTE byReserved2[6];
    };
  };
  ULONGLONG hDevice;

  // The first 16 bytes, as the chip layer fills them.
  QLX_Device_Status* DeviceStatus() { return reinterpret_cast<QLX_Device_Status*>(this); }
};
static_assert(sizeof(QDR_ImgStatus) == 24);
static_assert(offsetof(QDR_ImgStatus, bySensorStatus) == offsetof(QLX_Device_Status, bySensorStatus));
static_assert(offsetof(QDR_ImgStatus, byPageCount) == offsetof(QLX_Device_Status, byPageCount));
static_assert(offsetof(QDR_ImgStatus, dwScanningLines) == offsetof(QLX_Device_Status, dwScanningLines));
static_assert(offsetof(QDR_ImgStatus, byPanelErrCode) == offsetof(QLX_Device_Status, byPanelErrCode));
static_assert(offsetof(QDR_ImgStatus, hDevice) == 16);

// Operations (byOP); the same numbers as on the wire.
enum QDR_OpCode : BYTE {
  ZOP_INQUIRY = 0x12,
  ZOP_COMMAND = 0x14,
  ZOP_READ = 0x28,
  ZOP_WRITE = 0x2A,
};

// Control codes (byDTC), the host's numbering.
enum QDR_CtrlCode : BYTE {
  QDRC_INITIALIZEDRIVER = 1,
  QDRC_CONNECTSCANNER = 2,
  QDRC_CAPABILITIES = 3,
  QDRC_DEVICE_STATUS = 4,
  QDRC_LINE_IMAGE = 5,
  QDRC_BLOCK_IMAGE = 6,
  QDRC_START_SCAN = 7,
  QDRC_STOP_SCAN = 8,
  QDRC_ABORT_SCAN = 9,
  QDRC_FW_CODE = 10,
  QDRC_SCAN_PARAM = 11,
  QDRC_TEST_OPTIONS = 12,
  QDRC_DEBUG_OPTIONS = 13,
  QDRC_GAMMA_TABLE = 14,
  QDRC_RGB_MATRIX = 15,
  QDRC_CONVOLUTION = 16,
  QDRC_CALIB_PARAM = 17,
  QDRC_NVRAM = 18,
  QDRC_MOTOR_SETTING = 19,
  QDRC_MOTOR_MOVE = 20,
  QDRC_SHADING_DATA = 21,
  QDRC_LAMP_STATE = 22,
  QDRC_REFRESH_SETTING = 23,
  QDRC_PICK_MEDIA = 24,
  QDRC_EJECT_MEDIA = 25,
  QDRC_LOOP_PAPER_FEED = 26,
  QDRC_STOP_PAPER_FEED = 27,
  QDRC_RELEASE_SCANNER = 28,
  QDRC_TERMINATE_DRIVER = 29,
  QDRC_POLLING_BUTTON = 30,
  QDRC_BUTTON_LATCH = 31,
  QDRC_OPEN_BUTTON_THREAD = 32,
  QDRC_CLOSE_BUTTON_THREAD = 33,
  QDRC_DIAGNOSIS_MODE = 34,
  QDRC_FACTORY_SHADING = 35,
  QDRC_SHADING_REFRESH = 36,
  QDRC_NVRAM_REFRESH = 37,
  QDRC_DECELERATE = 38,
  QDRC_CALIB_IMG_LINE_GAIN = 39,
  QDRC_CALIB_IMG_LINE_OFFSET = 40,
  QDRC_CALIB_IMG_PIXEL_GAIN = 41,
  QDRC_CALIB_IMG_PIXEL_OFFSET = 42,
  QDRC_CALIB_IMG_PWM = 43,  // 44 is the same operation under the same name
  QDRC_PANEL_LCD_STRING = 45,
  QDRC_DITHER = 46,
  QDRC_COLORDROP_TABLE = 47,
  QDRC_Q_TABLE = 48,
  QDRC_SHADING_BY_RES = 49,
  QDRC_USB_SPEED = 50,
  QDRC_GRAY_TABLE = 51,
  QDRC_NVRAM_SMALL = 52,
  QDRC_EXPOSE_TIME = 53,
  QDRC_ULTRASONIC_DATA = 54,
  QDRC_LCM = 55,
  QDRC_TWAIN_OPEN = 56,
  QDRC_TWAIN_CLOSE = 57,
  QDRC_FW_PANEL_CODE = 58,
  QDRC_PICK_PRESSURE = 59,
  QDRC_PAUSE_SCAN = 60,
  QDRC_DSP_REFERENCE = 61,
  QDRC_DEBUG_PC2FW = 62,
  QDRC_DEBUG_FW2PC = 63,
  QDRC_ME_PICKUP = 64,
  QDRC_ME_TORQUE = 65,
  QDRC_CALIBRATION = 66,
};
inline constexpr BYTE QDRC_CALIB_IMG_PWM_2ND = 44;  // the second code of QDRC_CALIB_IMG_PWM

// Named qualifiers (wDTQ), by control code.
enum QDR_DataQualifier : WORD {
  QDRD_CAP_GANNET = 1,  // 3
  QDRD_STATUS_GANNET = 1,  // 4
  QDRD_STATUS_LASTERR = 2,
  QDRD_STATUS_SENSOR = 3,
  QDRD_8BITS_IMAGE = 1,  // 5, 6
  QDRD_8BITS_IMAGE_N_STATUS = 2,
  QDRD_8BITS_IMAGE_NOVM = 9,
  QDRD_8BITS_IMAGE_N_STATUS_NOVM = 10,
  QDRD_16BITS_IMAGE = 0x11,
  QDRD_16BITS_IMAGE_N_STATUS = 0x12,
  QDRD_16BITS_IMAGE_NOVM = 0x19,
  QDRD_16BITS_IMAGE_N_STATUS_NOVM = 0x1A,
  QDRD_FW_BOOT = 1,  // 10
  QDRD_FW_PROGRAM = 2,
  QDRD_SCPARAM_WIA = 1,  // 11
  QDRD_SCPARAM_GANNET = 2,
  QDRD_TEST_GANNET = 1,  // 12
  QDRD_16x8_GAMMA_RGB = 1,  // 14
  QDRD_16x8_GAMMA_R = 2,
  QDRD_16x8_GAMMA_G = 3,
  QDRD_16x8_GAMMA_B = 4,
  QDRD_16x8_GAMMA_GRAY = 5,
  QDRD_MATRIX_3x3 = 1,  // 15
  QDRD_CONVOLUTION_GANNET = 1,  // 16
  QDRD_CALIB_GANNET = 1,  // 17
  QDRD_NVRAM_GANNET = 1,  // 18
  QDRD_MOTOR_CURVE = 1,  // 19
  QDRD_MOTOR_DESCRIP = 2,
  QDRD_SHADING_RGB = 1,  // 21
  QDRD_SHADING_R = 2,
  QDRD_SHADING_G = 3,
  QDRD_SHADING_B = 4,
  QDRD_SHADING_GRAY = 5,
  QDRD_LAMP_TURN_ON = 1,  // 22
  QDRD_LAMP_OFF_TIMER = 2,
};

// Device-control error codes (0 = success).
enum QDR_Error : DWORD {
  QDRE_SUCCESS = 0,
  QDRE_WRONG_CODE = 0x1001,
  QDRE_NO_DEVICE = 0x1002,
  QDRE_NULL_BUFFER = 0x1003,
  QDRE_END_OF_PAGE = 0x1005,
  QDRE_END_OF_JOB = 0x1006,
  QDRE_BUFFER_MISMATCH = 0x1009,
  QDRE_CALIBRATION = 0x100B,
  QDRE_NO_MEMORY = 0x100C,
  QDRE_RINGBUF = 0x100D,
  QDRE_DEVICE = 0x100E,
  QDRE_TRANSPORT = 0x1010,
  QDRE_CANCELLED = 0x1011,
  QDRE_HATCH_OPEN = 0x1012,
  QDRE_PAPER_JAM = 0x1013,
  QDRE_PICK_FAILED = 0x1014,
  QDRE_PICK_FAILED_2 = 0x1015,
  QDRE_PAGE_TOO_LONG = 0x1016,
  QDRE_PAGE_TOO_SHORT = 0x1017,
  QDRE_NO_PAPER = 0x1018,
  QDRE_STATUS_FAILED = 0x1019,
  QDRE_DEVICE_END_OF_PAGE = 0x101A,
  QDRE_MULTI_PICK = 0x101B,
};

// Size of each name text.
inline constexpr size_t kZedNameSize = 256;

// The map from a device code (status reply) or a chip code to a QDR_Error; a value that is
// already one passes unchanged. The body of CZEDScanCtrl::IndexErr_QLX2QDR.
DWORD ZED_MapQLX2QDR(DWORD code);

// The name texts of the trace, formatted into `text` and returned. The bodies of
// CZEDScanCtrl::GetOPName, GetDTCName and GetDTQName, which keep one text each.
const char* ZED_FormatOPName(char (&text)[kZedNameSize], DWORD op);
const char* ZED_FormatDTCName(char (&text)[kZedNameSize], DWORD code);
const char* ZED_FormatDTQName(char (&text)[kZedNameSize], DWORD code, DWORD qualifier);
