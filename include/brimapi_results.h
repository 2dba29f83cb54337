/**
 * @file brimapi_results.h
 * @brief Names and one-line descriptions of the result codes of
 * QUIL_BRIMAPI64.DLL.
 * Header only: nothing here is exported by the DLL, so
 * it can be used with any version of the library.
 *
 *   BRIMAPI_ResultName(code)         "BRIMAPI_E_INVALID_HANDLE", or NULL
 *   BRIMAPI_ResultDescription(code)  one line of text, or NULL
 *   BRIMAPI_FormatResult(code, buf, size)
 *       "0x80100014 BRIMAPI_E_INVALID_HANDLE: <description>" for a code of the
 *       library; for any other value the system's message text (on Windows,
 *       FormatMessage), or "(no description)". Always NUL-terminates buf when
 *       size > 0 and returns buf.
 *
 * Valid as C and as C++. Thread-safe: no state.
 */
#ifndef BRIMAPI_RESULTS_H
#define BRIMAPI_RESULTS_H

#include <stdio.h>
#include <string.h>

#include "brimapi.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** One result code of the public header: its value, name and description. */
typedef struct BRIMAPI_ResultInfo {
    BRIMAPI_RESULT code;     /**< the value */
    const char *name;        /**< the macro's name, e.g. "BRIMAPI_E_INVALID_HANDLE" */
    const char *description; /**< one line saying what the code means */
} BRIMAPI_ResultInfo;

/** @cond internal */
#define BRIMAPI_RESULT_ROW_(code, text) {code, #code, text}
/** @endcond */

/** Returns the table of every result code of the public header, and its
 * length through *count (when count is not NULL). Static data: never freed. */
static inline const BRIMAPI_ResultInfo *BRIMAPI_ResultTable(size_t *count) {
    static const BRIMAPI_ResultInfo table[] = {
        BRIMAPI_RESULT_ROW_(BRIMAPI_S_OK, "success"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_NOT_AVAILABLE,
                            "the device service could not be created or did not answer in time"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NOT_INITIALIZED,
                            "the device-management library is not loaded, or the device service is not initialised"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_VERSION_NOT_SUPPORTED,
                            "the interface version asked for is not supported"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_UNEXPECTED,
                            "an unexpected failure inside the library (a fault, an allocation, an unknown service code)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NOT_ACCEPTED, "the device did not accept the request"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_INVALID_POINTER, "a pointer is null or unreadable"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_INVALID_PARAMETER, "an argument or a record field is not valid"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_INVALID_HANDLE, "the handle is not open"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_OUT_OF_MEMORY, "an allocation failed"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_API_22, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DEVICE_NOT_SUPPORTED, "the device type is not supported"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NO_SERVICE_INTERFACE,
                            "no device service interface for the calling thread"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_REPLY_ERROR,
                            "the device replied with an error (see the record's status field)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DM_LIBRARY_NOT_FOUND,
                            "the device-management library could not be loaded"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DM_FUNCTION_NOT_FOUND,
                            "a function is missing from the device-management library"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_00, "the device service failed the call (its code 0x3604)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NOT_CONNECTED, "no service connection, or the device is not known for the medium"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_02, "the device service failed the call (its code 0x360B)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_03, "the device service failed the call (its code 0x3603 or 0x3607)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_05, "the device service failed the call (its code 0x3606)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_06, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_07, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_08, "the device service failed the call (its code 0x3602 or 0x3605)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_09, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_0E, "the device service failed the call (its code 0x360E)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DATA_00, "a list reply said that the device has no data"),
    };
    if (count) *count = sizeof table / sizeof table[0];
    return table;
}

#undef BRIMAPI_RESULT_ROW_

/** @cond internal */
static inline const BRIMAPI_ResultInfo *BRIMAPI_FindResult_(BRIMAPI_RESULT code) {
    size_t count = 0;
    const BRIMAPI_ResultInfo *table = BRIMAPI_ResultTable(&count);
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code) return &table[i];
    return NULL;
}
/** @endcond */

/** The code's name, e.g. "BRIMAPI_E_INVALID_HANDLE", or NULL for a value
 * that is not a code of the public header. */
static inline const char *BRIMAPI_ResultName(BRIMAPI_RESULT code) {
    const BRIMAPI_ResultInfo *info = BRIMAPI_FindResult_(code);
    return info ? info->name : NULL;
}

/** One line saying what the code means, or NULL for a value that is not a
 * code of the public header. */
static inline const char *BRIMAPI_ResultDescription(BRIMAPI_RESULT code) {
    const BRIMAPI_ResultInfo *info = BRIMAPI_FindResult_(code);
    return info ? info->description : NULL;
}

/** Writes "0x%08X NAME: description" for the library's codes into buf; for
 * other values the system's text of the HRESULT, or "(no description)".
 * Always NUL-terminates buf when size > 0; returns buf. */
static inline char *BRIMAPI_FormatResult(BRIMAPI_RESULT code, char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    const BRIMAPI_ResultInfo *info = BRIMAPI_FindResult_(code);
    if (info) {
        snprintf(buf, size, "0x%08X %s: %s", (unsigned)code, info->name, info->description);
        return buf;
    }
    int used = snprintf(buf, size, "0x%08X ", (unsigned)code);
    if (used < 0 || (size_t)used >= size) return buf;
#if defined(_WIN32)
    {
        DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                       (DWORD)code, 0, buf + used, (DWORD)(size - (size_t)used), NULL);
        /* The system's text ends with a line break; one line is wanted. */
        while (written > 0 && (buf[used + written - 1] == '\n' || buf[used + written - 1] == '\r' ||
                               buf[used + written - 1] == ' ' || buf[used + written - 1] == '.'))
            buf[used + --written] = '\0';
        if (written > 0) return buf;
    }
#endif
    snprintf(buf + used, size - (size_t)used, "(no description)");
    return buf;
}

#ifdef __cplusplus
}
#endif

#endif /* BRIMAPI_RESULTS_H */
