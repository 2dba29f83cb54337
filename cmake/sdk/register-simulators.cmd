@echo off
rem Registers the simulators of this folder, so that programs anywhere use
rem them: the device-service simulator (in-process BrimServiceSim.dll and the
rem out-of-process BrimServiceSimHost.exe) and the device-management
rem simulator Zorvex64.dll (the KORAPI64 registry value). "/u" removes all.
rem Needs the rights to write HKEY_LOCAL_MACHINE (an elevated prompt).
setlocal
set here=%~dp0
if /i "%~1"=="/u" goto remove
regsvr32 /s "%here%BrimServiceSim.dll"
if errorlevel 1 goto failed
"%here%BrimServiceSimHost.exe" /RegServer
if errorlevel 1 goto failed
reg add "HKLM\SOFTWARE\Quillmark\API" /v KORAPI64 /t REG_SZ /d "%here%Zorvex64.dll" /f >nul
if errorlevel 1 goto failed
echo simulators registered from %here%
exit /b 0
:remove
regsvr32 /s /u "%here%BrimServiceSim.dll"
"%here%BrimServiceSimHost.exe" /UnregServer
reg delete "HKLM\SOFTWARE\Quillmark\API" /v KORAPI64 /f >nul
echo simulators unregistered
exit /b 0
:failed
echo registering the simulators failed 1>&2
exit /b 1
