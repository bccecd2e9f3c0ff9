module.exports = require("xml-js");
