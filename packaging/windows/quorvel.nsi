; The Windows installer of quorvel: a per-user installation under %LOCALAPPDATA%\Programs\quorvel
; that needs no administrator rights. scripts/package-windows.sh builds it from an install tree:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DSTAGE=<install tree> -DFILE_LIST=<list.nsh>
;            -DSIZE_KB=<kilobytes> -DOUTFILE=<setup.exe> quorvel.nsi
;
; FILE_LIST holds the uninstaller's Delete and RMDir lines for exactly the files of STAGE, made at
; package time: the uninstaller never removes a folder's contents blindly, because /D= may point
; at a folder that holds other files too. The user's data (%APPDATA%\quorvel) is never touched.

Unicode true
; A 64-bit installer for a 64-bit agent: the registry and folders it sees are the agent's own,
; and it runs where only 64-bit Windows programs run.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!macro REQUIRE_DEFINE NAME
  !ifndef ${NAME}
    !error "${NAME} is not defined: scripts/package-windows.sh gives it"
  !endif
!macroend
!insertmacro REQUIRE_DEFINE VERSION
!insertmacro REQUIRE_DEFINE STAGE
!insertmacro REQUIRE_DEFINE FILE_LIST
!insertmacro REQUIRE_DEFINE SIZE_KB
!insertmacro REQUIRE_DEFINE OUTFILE

!define PRODUCT "quorvel"
!define PUBLISHER "quorvel developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\quorvel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define AGENT "bin\quorvel.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\quorvel"
; An update goes where the installed version is, unless /D= says otherwise.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1046 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do quorvel, agente de assinatura digital"
VIAddVersionKey /LANG=1046 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define MUI_ABORTWARNING
; The program's own icon (scripts/windows/make-icon.sh makes it from assets/icon.png).
!define MUI_ICON "${__FILEDIR__}/quorvel.ico"
!define MUI_UNICON "${__FILEDIR__}/quorvel.ico"
!define MUI_WELCOMEPAGE_TITLE "Instalação do quorvel ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "O quorvel é o agente de assinatura digital que os sites usam para \
assinar documentos com o seu certificado ICP-Brasil. Ele é instalado só para o seu usuário e não \
precisa de permissão de administrador.$\r$\n$\r$\nEsta versão assina com arquivos de certificado \
.pfx ou .p12 (A1) e com tokens e cartões PKCS#11 (A3). Ainda não assina com certificados \
importados no repositório de certificados do Windows.$\r$\n$\r$\nSe o quorvel estiver aberto, ele \
será fechado antes da atualização. Suas configurações são mantidas.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "O quorvel foi instalado"
; The larger text area keeps the note above the "run now" box.
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "O quorvel ${VERSION} foi instalado e será iniciado sempre que você \
entrar no Windows, como um ícone perto do relógio.$\r$\n$\r$\nLembre-se: esta versão assina com \
arquivos .pfx ou .p12 e com tokens PKCS#11, ainda não com certificados do repositório do Windows."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${AGENT}"
!define MUI_FINISHPAGE_RUN_TEXT "Iniciar o quorvel agora"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

; Asks the agent installed in FOLDER to quit (it waits until the running one has) and stops the
; whole installation or uninstallation when it stays open: files in use cannot be replaced, and a
; half-replaced installation is worse than the old one. The silent mode answers "Cancelar".
!macro QUIT_AGENT FOLDER
  ${If} ${FileExists} "${FOLDER}\${AGENT}"
    DetailPrint "Fechando o quorvel em execução..."
    ${Do}
      ClearErrors
      ExecWait '"${FOLDER}\${AGENT}" --quit' $0
      ${IfNot} ${Errors}
      ${AndIf} $0 == 0
        ${Break}
      ${EndIf}
      ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "O quorvel continua aberto e \
não pôde ser fechado. Feche o quorvel (ícone perto do relógio, opção Sair) e tente de novo." \
/SD IDCANCEL IDRETRY`
        SetErrorLevel 2
        Abort "O quorvel continua aberto; nada foi alterado."
      ${EndIf}
    ${Loop}
  ${EndIf}
!macroend

Section "quorvel" SecAgent
  SectionIn RO
  SetShellVarContext current

  ; The installed version: its agent is closed and its files removed by its own uninstaller
  ; (run in place, so it finishes first), which knows exactly what it installed; files an older
  ; version had and this one has not go with them. The user's configuration is not among them.
  ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 != ""
    !insertmacro QUIT_AGENT "$R0"
  ${EndIf}
  ${If} $R0 != $INSTDIR
    !insertmacro QUIT_AGENT "$INSTDIR"
  ${EndIf}
  ${If} $R0 != ""
  ${AndIf} ${FileExists} "$R0\uninstall.exe"
    DetailPrint "Removendo a versão instalada..."
    ClearErrors
    ExecWait '"$R0\uninstall.exe" /S _?=$R0' $0
    ${If} ${Errors}
    ${OrIf} $0 != 0
      SetErrorLevel 2
      Abort "A versão instalada não pôde ser removida."
    ${EndIf}
    Delete "$R0\uninstall.exe"
    RMDir "$R0"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetOutPath "$INSTDIR\bin"
  CreateShortcut "$SMPROGRAMS\quorvel.lnk" "$INSTDIR\${AGENT}" "" "$INSTDIR\${AGENT}" 0 \
    SW_SHOWNORMAL "" "Agente de assinatura digital"
  WriteRegStr HKCU "${RUN_KEY}" "quorvel" '"$INSTDIR\${AGENT}" --background'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${AGENT},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro QUIT_AGENT "$INSTDIR"

  !include /CHARSET=UTF8 "${FILE_LIST}"
  Delete "$SMPROGRAMS\quorvel.lnk"
  ; The start with the session goes when the program it starts is gone, which is this
  ; installation's once its files are removed; an installation elsewhere keeps it. The file is
  ; asked for rather than the text compared: the same folder has several spellings (case, short
  ; names, another drive letter for it under Wine).
  ReadRegStr $0 HKCU "${RUN_KEY}" "quorvel"
  ${If} $0 != ""
    ; The path between the quotes of '"<folder>\bin\quorvel.exe" --background'.
    StrCpy $1 $0 "" 1
    StrCpy $2 0
    ${Do}
      StrCpy $3 $1 1 $2
      ${If} $3 == '"'
      ${OrIf} $3 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $1 $1 $2
    ${IfNot} ${FileExists} $1
      DeleteRegValue HKCU "${RUN_KEY}" "quorvel"
    ${EndIf}
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
