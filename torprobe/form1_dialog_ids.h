// Resource and control identifiers of Form1 as a Win32 dialog, shared by its template
// (form1_dialog.rc), its code and the Wine tests' driver, which find the controls by them.
#pragma once

#define IDD_FORM1 100
#define IDC_TEXT1 101
#define IDC_TEXT2 102
#define IDC_TEXT3 103
#define IDC_TEXT4 104
#define IDC_TEXT5 105
#define IDC_TEXT6 106
#define IDC_COMMAND1 111
#define IDC_COMMAND2 112
