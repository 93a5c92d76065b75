-- Rows of velo.msi that wixl 0.101 cannot write from velo.wxs, applied to the
-- built package by PostProcess.cmake with msibuild, one statement a line.
-- Each names components and folders of velo.wxs.

-- The components that write RELEASEKEY and CABUNDLE only when they are given;
-- a removal takes them whatever the properties are then (a component whose
-- condition is false at removal would stay behind).
UPDATE `Component` SET `Condition` = 'RELEASEKEY OR REMOVE~="ALL"' WHERE `Component` = 'ReleaseKey'
UPDATE `Component` SET `Condition` = 'CABUNDLE OR REMOVE~="ALL"' WHERE `Component` = 'CABundle'

-- The deployment's addresses in RequestInterfaces.ini, section "Interface"
-- (action 0: add or replace the line). The file's own defaults are the
-- properties' defaults.
CREATE TABLE `IniFile` (`IniFile` CHAR(72) NOT NULL, `FileName` CHAR(255) NOT NULL LOCALIZABLE, `DirProperty` CHAR(72), `Section` CHAR(96) NOT NULL LOCALIZABLE, `Key` CHAR(128) NOT NULL LOCALIZABLE, `Value` CHAR(255) NOT NULL LOCALIZABLE, `Action` SHORT NOT NULL, `Component_` CHAR(72) NOT NULL PRIMARY KEY `IniFile`)
INSERT INTO `IniFile` (`IniFile`, `FileName`, `DirProperty`, `Section`, `Key`, `Value`, `Action`, `Component_`) VALUES ('IniLookup', 'RequestInterfaces.ini', 'InstallFolder', 'Interface', 'LookupInterface', '[LOOKUPINTERFACE]', 0, 'Configuration')
INSERT INTO `IniFile` (`IniFile`, `FileName`, `DirProperty`, `Section`, `Key`, `Value`, `Action`, `Component_`) VALUES ('IniLogin', 'RequestInterfaces.ini', 'InstallFolder', 'Interface', 'LoginInterface', '[LOGININTERFACE]', 0, 'Configuration')
INSERT INTO `IniFile` (`IniFile`, `FileName`, `DirProperty`, `Section`, `Key`, `Value`, `Action`, `Component_`) VALUES ('IniHeartBeat', 'RequestInterfaces.ini', 'InstallFolder', 'Interface', 'HeartBeatInterface', '[HEARTBEATINTERFACE]', 0, 'Configuration')
INSERT INTO `IniFile` (`IniFile`, `FileName`, `DirProperty`, `Section`, `Key`, `Value`, `Action`, `Component_`) VALUES ('IniConfAnswer', 'RequestInterfaces.ini', 'InstallFolder', 'Interface', 'ConfAnswer', '[CONFANSWER]', 0, 'Configuration')
INSERT INTO `IniFile` (`IniFile`, `FileName`, `DirProperty`, `Section`, `Key`, `Value`, `Action`, `Component_`) VALUES ('IniConfSetting', 'RequestInterfaces.ini', 'InstallFolder', 'Interface', 'ConfSettingInterface', '[CONFSETTINGINTERFACE]', 0, 'Configuration')
INSERT INTO `IniFile` (`IniFile`, `FileName`, `DirProperty`, `Section`, `Key`, `Value`, `Action`, `Component_`) VALUES ('IniConfSettingUpdate', 'RequestInterfaces.ini', 'InstallFolder', 'Interface', 'ConfSettingUpdateInterface', '[CONFSETTINGUPDATEINTERFACE]', 0, 'Configuration')
INSERT INTO `IniFile` (`IniFile`, `FileName`, `DirProperty`, `Section`, `Key`, `Value`, `Action`, `Component_`) VALUES ('IniCABundle', 'RequestInterfaces.ini', 'InstallFolder', 'Interface', 'CABundle', '[CABUNDLE]', 0, 'CABundle')

-- What updates leave in the installation's folders goes at removal
-- (install mode 2): files of the folders of velo.wxs, and the folders an
-- update makes (paths from the properties velo.wxs sets), each emptied
-- before it is removed.
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveInstallDirFiles', 'Configuration', '*', 'InstallFolder', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveBinFiles', 'BinFolder', '*', 'BinDir', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveUpdateFiles', 'Updater', '*', 'UpdateDir', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveCacheBinFiles', 'Updater', '*', 'UpdateCacheBinFolder', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `DirProperty`, `InstallMode`) VALUES ('RemoveCacheBinDir', 'Updater', 'UpdateCacheBinFolder', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveCacheFiles', 'Updater', '*', 'UpdateCacheFolder', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `DirProperty`, `InstallMode`) VALUES ('RemoveCacheDir', 'Updater', 'UpdateCacheFolder', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveResourcesFiles', 'Configuration', '*', 'ResourcesFolder', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `DirProperty`, `InstallMode`) VALUES ('RemoveResourcesDir', 'Configuration', 'ResourcesFolder', 2)
