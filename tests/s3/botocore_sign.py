# Signs each request of a JSON list read from standard input with botocore's S3 SigV4 signer,
# its clock fixed to the case's time, and prints one Authorization value per line.
import datetime
import json
import sys
from urllib.parse import quote

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

real_datetime = datetime.datetime


def fixed_clock(when):
    class Fixed(real_datetime):
        @classmethod
        def utcnow(cls):
            return when

        @classmethod
        def now(cls, tz=None):
            return when.replace(tzinfo=tz) if tz else when

    return Fixed


for case in json.load(sys.stdin):
    when = real_datetime.strptime(case["date"], "%Y%m%dT%H%M%SZ")
    botocore.auth.datetime.datetime = fixed_clock(when)
    creds = Credentials(case["access"], case["secret"], case.get("token") or None)
    body = bytes.fromhex(case.get("body", ""))
    url = case["origin"] + quote(bytes.fromhex(case["path"]), safe="/~")
    if case.get("query"):
        url += "?" + case["query"]
    headers = {"Host": case["host"]} if case.get("host") else {}
    req = AWSRequest(method=case["method"], url=url, data=body, headers=headers)
    if case.get("unsigned"):
        req.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    S3SigV4Auth(creds, "s3", case["region"]).add_auth(req)
    print(req.headers["Authorization"])
