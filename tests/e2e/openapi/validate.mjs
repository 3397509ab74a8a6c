// Checks one JSON document against a schema of Discord's OpenAPI document: the request body
// (or the 200 answer) of one operation.
//
//   node validate.mjs OPENAPI_JSON METHOD PATH request|response JSON_FILE
//
// PATH is the document's path template, e.g. /applications/{application_id}/commands. Prints
// nothing and exits 0 when the document is valid; prints the validator's errors and exits 1 when
// it is not, 2 on a usage error or a schema the document does not have.

import Ajv2020 from "ajv/dist/2020.js";
import { readFileSync } from "node:fs";

const [openapiFile, method, path, which, jsonFile] = process.argv.slice(2);
if (!jsonFile || (which !== "request" && which !== "response")) {
  console.error("usage: validate.mjs OPENAPI_JSON METHOD PATH request|response JSON_FILE");
  process.exit(2);
}

const doc = JSON.parse(readFileSync(openapiFile, "utf8"));
const operation = doc.paths?.[path]?.[method.toLowerCase()];
const content =
  which === "request" ? operation?.requestBody?.content : operation?.responses?.["200"]?.content;
if (!content?.["application/json"]?.schema) {
  console.error(`the document has no ${which} schema for ${method} ${path}`);
  process.exit(2);
}

// JSON pointer of the schema inside the document, so that its $refs resolve against the whole.
const escape = (s) => s.replaceAll("~", "~0").replaceAll("/", "~1");
const pointer =
  which === "request"
    ? ["paths", path, method.toLowerCase(), "requestBody", "content", "application/json", "schema"]
    : ["paths", path, method.toLowerCase(), "responses", "200", "content", "application/json",
       "schema"];

// The document carries OpenAPI's own keywords and formats (int64, snowflake ...) beside JSON
// Schema's: those are not checked, everything else is.
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
ajv.addSchema(doc, "openapi.json");
const validate = ajv.compile({ $ref: "openapi.json#/" + pointer.map(escape).join("/") });
const value = JSON.parse(readFileSync(jsonFile, "utf8"));
if (validate(value)) process.exit(0);
// The first few say where it went wrong; a oneOf that fails repeats itself for every branch.
for (const e of validate.errors.slice(0, 20)) console.log(`${e.instancePath || "/"} ${e.message}`);
process.exit(1);
