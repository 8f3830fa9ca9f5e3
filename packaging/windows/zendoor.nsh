; What the Kovra Zendoor installer and uninstaller do beyond copying the
; program: stop a running bridge, the Windows Firewall rule for the local print
; API on the shop network, and the start at login value the bridge writes.
; Included by the NSIS script CPack makes (cmake/packaging.cmake).

!define ZENDOOR_RULE "Kovra Zendoor"
!define ZENDOOR_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

; The finish page offers to start the bridge. Not from the installer itself: it
; runs elevated, and the bridge (a network service) must run as the user, with
; the user's login start; Explorer starts it as the signed-in user.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION ZendoorStartAsUser
Function ZendoorStartAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\kovra-zendoor.exe"'
FunctionEnd

; A running bridge holds its program file open, so installing over it or
; removing it would fail. Its pairing and printed jobs are on disk, so nothing
; is lost; a new version starts at the next login or from the Start menu.
!macro ZendoorStopBridge
  nsExec::Exec 'taskkill /F /IM kovra-zendoor.exe'
  Pop $0
  StrCmp $0 "0" 0 +2
    Sleep 1000
!macroend

; Point-of-sale tablets reach the local print API over the shop network: allow
; the program inbound on private networks only (never on public ones). The rule
; is replaced, so installing again leaves one rule naming this folder.
!macro ZendoorAddFirewallRule
  nsExec::Exec 'netsh advfirewall firewall delete rule name="${ZENDOOR_RULE}"'
  Pop $0
  nsExec::Exec 'netsh advfirewall firewall add rule name="${ZENDOOR_RULE}" dir=in action=allow program="$INSTDIR\kovra-zendoor.exe" enable=yes profile=private'
  Pop $0
!macroend

; The uninstaller stops the bridge and removes the firewall rule and the login
; start value of the user who uninstalls (the bridge wrote it there). The data
; folder (%APPDATA%\Kovra Zendoor: pairing, log) stays, as other programs'
; settings do, so a reinstall keeps the pairing.
!macro ZendoorUninstallExtras
  !insertmacro ZendoorStopBridge
  nsExec::Exec 'netsh advfirewall firewall delete rule name="${ZENDOOR_RULE}"'
  Pop $0
  DeleteRegValue HKCU "${ZENDOOR_RUN_KEY}" "Kovra Zendoor"
!macroend
