// Corvane client installation. The server fills in its own addresses before it sends this script:
// the plain HTTP address of this server and the HTTPS address of its locator service.
var corvaneServer = "%serverNamePort%";
var corvaneLocator = "%locatorEndPoint%";

// Kept as it is: only the exact placeholders above are filled in (%SERVERNAMEPORT% is not one).
var corvaneTemplateNote = "%SERVERNAMEPORT%";

function corvaneClientSettings() {
    return {
        server: "http://%serverNamePort%/",
        downloads: "http://%serverNamePort%/corvane/file",
        locator: "%locatorEndPoint%",
        locatorFallback: "%locatorEndPoint%?retry=1"
    };
}

function corvaneInstallClient(target) {
    var settings = corvaneClientSettings();
    if (target && typeof target.install === "function")
        return target.install(settings);
    return settings;
}
