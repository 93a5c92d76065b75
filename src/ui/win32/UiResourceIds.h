#pragma once
// Resource and control ids of the dialogs that src/ui provides, shared by the
// resource script and the views (plain definitions: the resource compiler
// reads this file too).

// The add-in's waiting dialog and the settings program's (same layout).
#define IDD_LOADING_ADDIN 219
#define IDD_LOADING_SETTING 205
#define IDC_LOADING_TIP 1001
// Their animation strips (24 square frames side by side), when a resource
// script of the program provides them; drawn otherwise.
#define IDB_LOADING_ADDIN 216
#define IDB_LOADING_SETTING 204

// The add-in's download dialog.
#define IDD_DOWNLOAD 113
#define IDC_DOWNLOAD_INFO1 219
#define IDC_DOWNLOAD_INFO2 220
