"""Reference server for bench/server_health_bench.sh: GET /api/health on
FastAPI + uvicorn (Debian's python3-fastapi and python3-uvicorn), with a CORS
layer and a pretty-printing layer that reads the whole answer, parses it and
writes it indented, as a FastAPI server of this API would be set up. It
answers the health record captured from za-anpr-server, with its own uptime,
so both servers send the same bytes. It runs WORKERS uvicorn worker
processes (default 8), as a production FastAPI server would.

    python3 bench/health_reference_app.py HEALTH_JSON PORT [WORKERS]
"""
import json
import os
import sys
import time

import uvicorn
from fastapi import FastAPI, Request
from fastapi.middleware.cors import CORSMiddleware
from starlette.middleware.base import BaseHTTPMiddleware
from starlette.responses import Response

# The workers import this module anew: the answer's file comes to them
# through the environment.
if __name__ == "__main__":
    os.environ["REFERENCE_HEALTH_JSON"] = sys.argv[1]
with open(os.environ["REFERENCE_HEALTH_JSON"], encoding="utf-8") as f:
    PAYLOAD = json.load(f)
START = time.time()

app = FastAPI(title="Zantrel ANPR Server")


class PrettyJSONMiddleware(BaseHTTPMiddleware):
    async def dispatch(self, request: Request, call_next):
        response = await call_next(request)
        if request.query_params.get("pretty", "true") == "false":
            return response
        if not response.headers.get("content-type", "").startswith("application/json"):
            return response
        body = b""
        async for chunk in response.body_iterator:
            body += chunk
        headers = {k: v for k, v in response.headers.items() if k.lower() != "content-length"}
        try:
            pretty = json.dumps(json.loads(body), indent=2, ensure_ascii=False).encode("utf-8")
        except Exception:
            return Response(content=body, status_code=response.status_code, headers=headers)
        return Response(content=pretty, status_code=response.status_code, headers=headers,
                        media_type="application/json")


app.add_middleware(CORSMiddleware, allow_origins=["*"],
                   allow_methods=["GET", "POST", "PUT", "DELETE", "OPTIONS"],
                   allow_headers=["*"], expose_headers=["Mcp-Session-Id"])
app.add_middleware(PrettyJSONMiddleware)


@app.get("/api/health", tags=["Health"])
async def health(detailed: bool = False):
    out = dict(PAYLOAD)
    out["uptime"] = round(time.time() - START, 2)
    return out


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    uvicorn.run("health_reference_app:app", host="127.0.0.1", port=int(sys.argv[2]),
                workers=int(sys.argv[3]) if len(sys.argv) > 3 else 8, log_level="warning", access_log=False)
