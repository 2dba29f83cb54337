/**
 * @file brimapi.h
 * @brief The C interface of QUIL_BRIMAPI64.DLL.
 *
 * A message-level channel to a mobile device attached to the PC: open a
 * handle on a device, send request records and read the reply in the same
 * record, receive device indications on a library thread through callbacks
 * or notification objects.
 *
 * Valid as C (C11) and as C++. All functions use the standard calling
 * convention and return a BRIMAPI_RESULT: bit 31 set means failure, every
 * value with bit 31 clear counts as success.
 *
 * Threads (docs/threading.md): every function may be called from any thread
 * at any time, also at the same time as any other. Handles opened by several
 * plugins, each with its own Initialize/Terminate pair, are independent of
 * each other. A handle value that is no longer open is refused with
 * BRIMAPI_E_INVALID_HANDLE. The library waits for what the application
 * cannot see (its receivers), never for what it can (its own calls in
 * flight): when BRIMAPI_CloseHandle or BRIMAPI_Terminate returns on a thread
 * of the application, no receiver of the handles it ended is running and
 * none will begin; called from a receiver, it stops delivery and returns at
 * once, and no receiver of those handles begins afterwards. The library
 * leaves the caller's COM apartment as it found it. Receivers run on the handle's notification thread. Ownership of
 * records: docs/records.md and brimapi_records.h.
 */
#ifndef BRIMAPI_H
#define BRIMAPI_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BRIMAPI_CALL __stdcall /**< the calling convention of every function and callback */
#else
#define BRIMAPI_CALL
#endif

#if defined(BRIMAPI_BUILDING_LIBRARY) || defined(BRIMAPI_STATIC)
#define BRIMAPI_API
#else
#define BRIMAPI_API __declspec(dllimport) /**< imported from the DLL */
#endif

/** @cond internal */
#ifdef __cplusplus
#define BRIMAPI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BRIMAPI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
/** @endcond */

typedef uint32_t BRIMAPI_RESULT; /**< a result code in the HRESULT layout (bit 31: failure) */
typedef void *BRIMAPI_HANDLE; /**< an open device handle, from BRIMAPI_OpenHandle to BRIMAPI_CloseHandle */

#define BRIMAPI_FAILED(r) ((((BRIMAPI_RESULT)(r)) & 0x80000000u) != 0) /**< true when bit 31 of r is set */
#define BRIMAPI_SUCCEEDED(r) (!BRIMAPI_FAILED(r)) /**< true for every value with bit 31 clear */

/* ---- Interface version and registration actions ---------------------- */

#define BRIMAPI_VERSION 10u /**< the interface version: BRIMAPI_Initialize accepts this one only */

#define BRIMAPI_NTF_REGISTER 0x10u /**< registration action: add */
#define BRIMAPI_NTF_UNREGISTER 0x20u /**< registration action: remove */

/* Kinds passed to a BRIMAPI_NotifyCallback. */
#define BRIMAPI_NTF_MESSAGE 1u       /**< callback kind: record is the converted indication */
#define BRIMAPI_NTF_SERVICE_EVENT 2u /**< callback kind: a service event, record is NULL */

/** Message id of the service-event record handed to IBrimNotify objects. */
#define BRIMAPI_SERVICE_EVENT_ID 2u

/* Media codes of BRIMAPI_OpenHandle. */
#define BRIMAPI_MEDIA_ANY 1u /**< any medium: the open selects one and writes it back */
#define BRIMAPI_MEDIA_2 2u /**< medium code 2 (Bluetooth in the simulator's profiles) */
#define BRIMAPI_MEDIA_4 4u /**< medium code 4 (infrared in the simulator's profiles) */
#define BRIMAPI_MEDIA_8 8u /**< medium code 8 (serial in the simulator's profiles) */
#define BRIMAPI_MEDIA_16 16u /**< medium code 16 (USB in the simulator's profiles) */

/* ---- Result codes ------------------------------------------------------ */

#define BRIMAPI_S_OK ((BRIMAPI_RESULT)0x00000000u) /**< success */
#define BRIMAPI_E_SERVICE_NOT_AVAILABLE ((BRIMAPI_RESULT)0x80100002u) /**< the device service could not be created or did not answer in time */
#define BRIMAPI_E_NOT_INITIALIZED ((BRIMAPI_RESULT)0x80100004u) /**< the device-management library is not loaded, or the device service is not initialised */
#define BRIMAPI_E_VERSION_NOT_SUPPORTED ((BRIMAPI_RESULT)0x80100005u) /**< the interface version asked for is not supported */
#define BRIMAPI_E_UNEXPECTED ((BRIMAPI_RESULT)0x80100010u) /**< an unexpected failure inside the library (a fault, an allocation, an unknown service code) */
#define BRIMAPI_E_NOT_ACCEPTED ((BRIMAPI_RESULT)0x80100011u) /**< the device did not accept the request */
#define BRIMAPI_E_INVALID_POINTER ((BRIMAPI_RESULT)0x80100012u) /**< a pointer is null or unreadable */
#define BRIMAPI_E_INVALID_PARAMETER ((BRIMAPI_RESULT)0x80100013u) /**< an argument or a record field is not valid */
#define BRIMAPI_E_INVALID_HANDLE ((BRIMAPI_RESULT)0x80100014u) /**< the handle is not open */
#define BRIMAPI_E_OUT_OF_MEMORY ((BRIMAPI_RESULT)0x80100015u) /**< an allocation failed */
#define BRIMAPI_E_API_22 ((BRIMAPI_RESULT)0x80100022u) /**< a device service code; at close it ends the unsubscriptions */
#define BRIMAPI_E_DEVICE_NOT_SUPPORTED ((BRIMAPI_RESULT)0x80100023u) /**< the device type is not supported */
#define BRIMAPI_E_NO_SERVICE_INTERFACE ((BRIMAPI_RESULT)0x80100025u) /**< no device service interface for the calling thread */
#define BRIMAPI_E_REPLY_ERROR ((BRIMAPI_RESULT)0x80100026u) /**< the device replied with an error (see the record's status field) */
#define BRIMAPI_E_DM_LIBRARY_NOT_FOUND ((BRIMAPI_RESULT)0x80100100u) /**< the device-management library could not be loaded */
#define BRIMAPI_E_DM_FUNCTION_NOT_FOUND ((BRIMAPI_RESULT)0x80100101u) /**< a function is missing from the device-management library */
#define BRIMAPI_E_SERVICE_00 ((BRIMAPI_RESULT)0x80200000u) /**< the device service failed the call (its code 0x3604) */
#define BRIMAPI_E_NOT_CONNECTED ((BRIMAPI_RESULT)0x80200001u) /**< no service connection, or the device is not known for the medium */
#define BRIMAPI_E_SERVICE_02 ((BRIMAPI_RESULT)0x80200002u) /**< the device service failed the call (its code 0x360B) */
#define BRIMAPI_E_SERVICE_03 ((BRIMAPI_RESULT)0x80200003u) /**< the device service failed the call (its code 0x3603 or 0x3607) */
#define BRIMAPI_E_SERVICE_05 ((BRIMAPI_RESULT)0x80200005u) /**< the device service failed the call (its code 0x3606) */
#define BRIMAPI_E_SERVICE_06 ((BRIMAPI_RESULT)0x80200006u) /**< a device service code; at close it ends the unsubscriptions */
#define BRIMAPI_E_SERVICE_07 ((BRIMAPI_RESULT)0x80200007u) /**< a device service code; at close it ends the unsubscriptions */
#define BRIMAPI_E_SERVICE_08 ((BRIMAPI_RESULT)0x80200008u) /**< the device service failed the call (its code 0x3602 or 0x3605) */
#define BRIMAPI_E_SERVICE_09 ((BRIMAPI_RESULT)0x80200009u) /**< a device service code; at close it ends the unsubscriptions */
#define BRIMAPI_E_SERVICE_0E ((BRIMAPI_RESULT)0x8020000Eu) /**< the device service failed the call (its code 0x360E) */
#define BRIMAPI_E_DATA_00 ((BRIMAPI_RESULT)0x80300000u) /**< a list reply said that the device has no data */

/* ---- Records and receivers --------------------------------------------- */

/** The first 8 bytes of every native record. The id is
 * (resource << 8) | message number. */
typedef struct RecordHeader {
    uint32_t size; /**< size of the whole record in bytes */
    uint32_t id;   /**< message id */
} RecordHeader;
BRIMAPI_STATIC_ASSERT(sizeof(RecordHeader) == 8, "RecordHeader size");
BRIMAPI_STATIC_ASSERT(offsetof(RecordHeader, size) == 0, "RecordHeader.size");
BRIMAPI_STATIC_ASSERT(offsetof(RecordHeader, id) == 4, "RecordHeader.id");

/** Called on the handle's notification thread. kind BRIMAPI_NTF_MESSAGE
 * passes the indication record, BRIMAPI_NTF_SERVICE_EVENT passes NULL. The
 * record belongs to the library: read it during the call, do not keep or
 * free it. */
typedef void(BRIMAPI_CALL *BRIMAPI_NotifyCallback)(BRIMAPI_HANDLE handle, uint32_t kind,
                                                   RecordHeader *record);

/** A notification object of the application. It is not a COM object: the
 * library stores its address and calls the two slots of its table directly,
 * objects before callbacks. NotifyServiceEvent receives an 8-byte record
 * with id BRIMAPI_SERVICE_EVENT_ID and size field 0.
 *
 * In C++ a class whose only virtual functions are, in this order,
 * Notify(RecordHeader*) and NotifyServiceEvent(RecordHeader*) (declared
 * __stdcall, no virtual destructor) has this layout. */
typedef struct IBrimNotify IBrimNotify;
/** The two slots of an IBrimNotify object, called in this order of declaration. */
typedef struct IBrimNotifyVtbl {
    /** An indication; the record belongs to the library, valid during the call. */
    void(BRIMAPI_CALL *Notify)(IBrimNotify *self, RecordHeader *record);
    /** A service event: an 8-byte record, id BRIMAPI_SERVICE_EVENT_ID, size field 0. */
    void(BRIMAPI_CALL *NotifyServiceEvent)(IBrimNotify *self, RecordHeader *record);
} IBrimNotifyVtbl;
/** A notification object: its first member points at its table. */
struct IBrimNotify {
    const IBrimNotifyVtbl *lpVtbl; /**< the object's table of the two slots */
};

/* BRIMAPI_RECORDS_BEGIN: the native record layouts. */
#include "brimapi_records.h"
/* BRIMAPI_RECORDS_END */

/* ---- Exported functions ------------------------------------------------ */

/**
 * Counts one user of the library. Handles work without it; the count only
 * decides which BRIMAPI_Terminate tears everything down. Any thread, any time.
 * @param version the interface version the caller was written for: BRIMAPI_VERSION.
 * @return BRIMAPI_S_OK (one user counted), or BRIMAPI_E_VERSION_NOT_SUPPORTED
 *         for any other version (nothing counted).
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Initialize(uint32_t version);
/**
 * Counts one user less. The call that brings the count to 0, or finds it at
 * 0, closes every handle still open, and their values are refused with
 * BRIMAPI_E_INVALID_HANDLE. On a thread of the application it returns once
 * no receiver of those handles is running, and none begins afterwards: it
 * waits for the receiver calls in progress (answering window messages sent
 * to a thread in a single-threaded apartment or with a window meanwhile),
 * never for calls of the library in flight. Called from a receiver, it does
 * not wait. Any thread, any time.
 * @return BRIMAPI_S_OK, always.
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Terminate(void);
/** The interface version of the DLL; works at any time, on any thread, also
 * before BRIMAPI_Initialize.
 * @return 10 (BRIMAPI_VERSION). */
BRIMAPI_API uint32_t BRIMAPI_CALL BRIMAPI_GetAPIVersion(void);
/**
 * Opens a handle on the device named by its identifier, over the medium
 * *media (BRIMAPI_MEDIA_ANY or one of the four codes); writes the medium
 * selected back to *media and the handle to *handle. The device-management
 * library is consulted for the device; the device service is connected and
 * five resources subscribed; the handle's notification thread starts. On
 * failure *handle is left untouched. The handle belongs to the caller until
 * BRIMAPI_CloseHandle (or the last BRIMAPI_Terminate). A thread in a
 * single-threaded apartment needs no message pump for it; the calling
 * thread's COM apartment is left as it was.
 * @param deviceId the device's identifier, a zero-terminated UTF-16 string.
 * @param media in: BRIMAPI_MEDIA_ANY or one medium code; out: the medium selected.
 * @param handle receives the new handle on success.
 * @return BRIMAPI_S_OK; BRIMAPI_E_INVALID_PARAMETER (deviceId or media null
 *         or unreadable, a media value outside its set);
 *         BRIMAPI_E_INVALID_POINTER (handle null or unreadable);
 *         BRIMAPI_E_NOT_CONNECTED (the device is not known for the medium);
 *         BRIMAPI_E_DEVICE_NOT_SUPPORTED; BRIMAPI_E_DM_LIBRARY_NOT_FOUND,
 *         BRIMAPI_E_DM_FUNCTION_NOT_FOUND, BRIMAPI_E_NOT_INITIALIZED (the
 *         device-management library); BRIMAPI_E_SERVICE_NOT_AVAILABLE,
 *         BRIMAPI_E_NO_SERVICE_INTERFACE and the translated service codes
 *         (the device service); BRIMAPI_E_OUT_OF_MEMORY (no thread, event
 *         or memory for the handle: nothing is left behind); a code of the
 *         device-management library or of COM unchanged; BRIMAPI_E_UNEXPECTED.
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_OpenHandle(const wchar_t *deviceId, uint32_t *media,
                                                           BRIMAPI_HANDLE *handle);
/**
 * Closes the handle: withdraws it, stops its delivery and closes the device
 * connection. The library waits for what the application cannot see (its
 * receivers), never for what it can (its own calls in flight): on a thread
 * of the application it returns once no receiver of the handle is running,
 * and none begins afterwards, so the receivers' state may be freed right
 * after it. The wait answers window messages sent to the closing thread
 * (a receiver may SendMessage to its window). Called from a receiver (of
 * this handle or another), it stops delivery and returns without waiting,
 * and no receiver of the handle begins afterwards. A send in flight on
 * another thread is not waited for. Queued notifications are released
 * undelivered. The value is refused with BRIMAPI_E_INVALID_HANDLE
 * afterwards, whatever the result.
 * @param handle an open handle.
 * @return BRIMAPI_S_OK; BRIMAPI_E_INVALID_PARAMETER (null or unreadable
 *         value); BRIMAPI_E_INVALID_HANDLE (not open); a code of the device
 *         service from the close sequence (the handle is closed all the same).
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_CloseHandle(BRIMAPI_HANDLE handle);
/**
 * Sends a request record (one of the eleven request messages, header size
 * and id set) and blocks until the device answers; the reply is written into
 * the same record. The record stays the caller's; what the library hangs
 * from it is released by BRIMAPI_FreeMessage, to be called in every case.
 * Sends on one handle may run on several threads at once; do not touch the
 * record while it runs.
 * @param handle an open handle.
 * @param record a request record (RecordHeader first) that receives the reply.
 * @param option handed to the device service unchanged.
 * @return BRIMAPI_S_OK; BRIMAPI_E_INVALID_PARAMETER (handle null or
 *         unreadable; a record field, size or id not valid, or a reply
 *         that is not a byte array); BRIMAPI_E_INVALID_HANDLE;
 *         BRIMAPI_E_INVALID_POINTER (a pointer field of the request, such as
 *         the 0xC01 text, null or unreadable); BRIMAPI_E_UNEXPECTED (record
 *         null or unreadable; a service code outside the translation; a
 *         fault inside the call); the reply's codes BRIMAPI_E_REPLY_ERROR,
 *         BRIMAPI_E_NOT_ACCEPTED, BRIMAPI_E_DATA_00 (the record holds the
 *         reply); BRIMAPI_E_OUT_OF_MEMORY; the device service's codes,
 *         translated (result-codes.md), among them BRIMAPI_E_NOT_CONNECTED;
 *         a code of COM when the device service's process is gone
 *         (troubleshooting.md, "When the device service dies or hangs").
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_SendMessage(BRIMAPI_HANDLE handle, void *record,
                                                            uint32_t option);
/**
 * Releases what a reply hung from a request record (strings, arrays,
 * blocks) and, where it releases, zeroes the whole record, header included,
 * so a second call does nothing. Never frees the record itself; never to be
 * called on an indication record. What each message leaves to the caller is
 * listed in docs/records.md (the 0x405 number string, for one).
 * @param handle an open handle.
 * @param record a record filled by BRIMAPI_SendMessage.
 * @return BRIMAPI_S_OK, also for a record whose id is not a request or no
 *         message at all (nothing is done); BRIMAPI_E_INVALID_PARAMETER
 *         (handle null or unreadable); BRIMAPI_E_INVALID_HANDLE;
 *         BRIMAPI_E_INVALID_POINTER (a 0xB01 record whose size field is not
 *         24); BRIMAPI_E_UNEXPECTED (record null or unreadable).
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_FreeMessage(BRIMAPI_HANDLE handle, void *record);
/**
 * Asks the device for (BRIMAPI_NTF_REGISTER) or stops asking for
 * (BRIMAPI_NTF_UNREGISTER) indications of one 0x0B type (0x0BFD, 0x0BFE,
 * 0x0BFF); each registration sends the device the whole list of types of the
 * handle. Removing a type sends nothing: the device learns of it with the
 * next registration. Indications the device sends unasked are delivered
 * too; once an unregistration has returned, that type is not delivered on
 * the handle until it is registered again. Ids of other resources, and
 * other actions, are accepted and change nothing. A type stays in the
 * handle's list also when its registration failed. A change made on another
 * thread waits for the notification being delivered.
 * @param handle an open handle.
 * @param action BRIMAPI_NTF_REGISTER or BRIMAPI_NTF_UNREGISTER.
 * @param messageId the indication's message id.
 * @return BRIMAPI_S_OK; BRIMAPI_E_INVALID_PARAMETER (handle null or
 *         unreadable; a registration reply the library cannot read);
 *         BRIMAPI_E_INVALID_HANDLE; BRIMAPI_E_OUT_OF_MEMORY; the device
 *         service's own code for the list of types, NOT translated (unlike
 *         BRIMAPI_SendMessage: a service code 0x80043601 arrives as
 *         0x80043601), or a code of COM when the service's process is gone.
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotification(BRIMAPI_HANDLE handle,
                                                                     uint32_t action,
                                                                     uint32_t messageId);
/**
 * Registers or removes a callback of the handle. Registering the same one
 * twice changes nothing. Callbacks run on the handle's notification thread,
 * after the notification objects, in ascending address order; the record is
 * the library's, valid during the call. A change made on another thread
 * waits for the notification being delivered; one made from a receiver takes
 * effect from the next notification.
 * @param handle an open handle.
 * @param action BRIMAPI_NTF_REGISTER or BRIMAPI_NTF_UNREGISTER.
 * @param callback the function to call.
 * @return BRIMAPI_S_OK; BRIMAPI_E_INVALID_PARAMETER (handle, action, or the
 *         callback null or not readable); BRIMAPI_E_INVALID_HANDLE;
 *         BRIMAPI_E_OUT_OF_MEMORY.
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationCB(BRIMAPI_HANDLE handle,
                                                                       uint32_t action,
                                                                       BRIMAPI_NotifyCallback callback);
/**
 * Registers or removes a notification object of the handle (the library
 * keeps its address: it must live until it is removed or the handle goes).
 * Objects are called before callbacks, in ascending address order, with the
 * same rules as BRIMAPI_RegisterNotificationCB.
 * @param handle an open handle.
 * @param action BRIMAPI_NTF_REGISTER or BRIMAPI_NTF_UNREGISTER.
 * @param object the notification object.
 * @return BRIMAPI_S_OK; BRIMAPI_E_INVALID_PARAMETER (handle, action, or the
 *         object or its table null or not readable); BRIMAPI_E_INVALID_HANDLE;
 *         BRIMAPI_E_OUT_OF_MEMORY.
 */
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationIF(BRIMAPI_HANDLE handle,
                                                                       uint32_t action,
                                                                       IBrimNotify *object);

#ifdef __cplusplus
}
#endif

#endif /* BRIMAPI_H */
