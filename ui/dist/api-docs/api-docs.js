// The description the service itself serves, so the page always matches the running version.
// No usage data is sent anywhere.
import {init} from '../vendor/redoc/redoc.standalone.js';

init('../api/v1.0/openapi.json', {disableTelemetry: true}, document.getElementById('reference'));
